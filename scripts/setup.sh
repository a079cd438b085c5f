#!/usr/bin/env bash
# Installs what the build, the tests and the service need. Safe to run again;
# quiet when everything is already there.
set -euo pipefail

# What building and running the service needs (make run).
PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  libcpp-httplib-dev libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev
  libxml2-dev libzip-dev libre2-dev libssl-dev uuid-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev libboost-dev
  ffmpeg procps python3
)
case "${1:-}" in
  # Tests and benchmarks: books made by pandoc and checked by epubcheck (on
  # Java), s3cmd for the S3 upload benchmark, Node.js for the npm test peers.
  --test)
    PACKAGES+=(pandoc epubcheck default-jdk-headless s3cmd)
    # The machine may bring its own Node.js; take Debian's only when there is none.
    command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)
    ;;
  # make analyze compiles with clang's thread-safety analysis.
  --analyze) PACKAGES+=(clang-19) ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Test peers (S3 and TUS servers) come from npm, pinned by the lock file.
if [ "${1:-}" = "--test" ] && [ -f tests/support/package.json ]; then
  if [ ! -d tests/support/node_modules ] || [ tests/support/package-lock.json -nt tests/support/node_modules ]; then
    (cd tests/support && npm ci --silent --no-audit --no-fund)
    touch tests/support/node_modules
  fi
fi
