#!/usr/bin/env bash
# Builds the page (apps/desktop/web/dist) that the desktop program embeds,
# with the exact package versions of package-lock.json.
set -euo pipefail
cd "$(dirname "$0")/../apps/desktop/web"
npm ci --no-audit --no-fund
npm run build
