// Starts a TUS 1.0.0 server (@tus/server with @tus/file-store, pinned in
// package.json) for the tests on 127.0.0.1 and a port the system picks,
// prints "PORT <n>" once it listens, and ends with its parent. Uploads are
// created under /api/v1/media-uploads (any path below it) and stored in
// DATA_FOLDER as <id> beside <id>.json. Like the platform, the answer to the
// last PATCH names the new record: {"media_id": "<id>", "url": "/files/<id>"}.
// With "relative" the creation answer's Location is a path, not a URL.
// Usage: node tus_launch.js DATA_FOLDER [relative]
'use strict';

const http = require('http');
const path = require('path');
const { Server } = require('@tus/server');
const { FileStore } = require('@tus/file-store');
const { args, startFailed, endWithParent } = require('./peer_launch');

const [dir, mode = ''] = args('tus_launch.js DATA_FOLDER [relative]');

const tus = new Server({
  path: '/api/v1/media-uploads',
  relativeLocation: mode === 'relative',
  datastore: new FileStore({ directory: path.resolve(dir) }),
  onUploadFinish: async (req, res, upload) => ({
    res,
    status_code: 200,
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ media_id: upload.id, url: `/files/${upload.id}` }),
  }),
});

const server = http.createServer((req, res) => tus.handle(req, res));
server.listen(0, '127.0.0.1', () => console.log(`PORT ${server.address().port}`));
server.on('error', startFailed('tus server'));
endWithParent(server);
