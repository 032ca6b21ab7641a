#!/usr/bin/env bash
# Installs the web interface's npm packages into web/node_modules from the committed lock.
# Idempotent: does nothing when the installed tree already matches package-lock.json.
# Browsers are never downloaded: the browser tests drive Debian's /usr/bin/chromium.
set -euo pipefail
cd "$(dirname "$0")"
source ../scripts/setup-log.sh

command -v node >/dev/null || { echo "web/setup.sh: node is missing (apt-get install nodejs npm)" >&2; exit 1; }
command -v npm >/dev/null || { echo "web/setup.sh: npm is missing (apt-get install npm)" >&2; exit 1; }

stamp=node_modules/.qarn-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
setup_step "web packages"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -d node_modules/vite ]; then
  setup_done "present"
  exit 0
fi

export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
printf 'installing... '
setup_run npm ci --no-audit --no-fund --no-update-notifier --loglevel=error
echo "$want" > "$stamp"
setup_done "done"

if [ ! -x /usr/bin/chromium ]; then
  echo "web/setup.sh: note: /usr/bin/chromium is missing; the browser tests need Debian's chromium package" >&2
fi
