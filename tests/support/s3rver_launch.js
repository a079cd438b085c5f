// Starts s3rver for the tests and benchmarks on 127.0.0.1 and a port the
// system picks, prints "PORT <n>" once it listens, and ends with its parent.
// Usage: node s3rver_launch.js DATA_FOLDER BUCKET[,BUCKET...]
'use strict';

const path = require('path');
const S3rver = require('s3rver');
const { args, startFailed, endWithParent } = require('./peer_launch');

const [dir, buckets = ''] = args('s3rver_launch.js DATA_FOLDER BUCKET[,BUCKET...]');

const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  silent: true,
  directory: path.resolve(dir),
  // Virtual-host requests name the bucket as <bucket>.s3.localhost.
  serviceEndpoint: 'localhost',
  configureBuckets: buckets.split(',').filter(Boolean).map((name) => ({ name })),
});

server.run().then(({ port }) => console.log(`PORT ${port}`), startFailed('s3rver'));
endWithParent(server);
