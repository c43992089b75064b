# Shared locations for the build scripts; sourced, not run.
KELVO_DEPS_VERSION=1   # bump when the dependency recipe changes
export KELVO_DEPS_ROOT=${KELVO_DEPS_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/kelvo-tray-deps/v$KELVO_DEPS_VERSION}
export KELVO_WIN_PREFIX="$KELVO_DEPS_ROOT/mingw64"
export KELVO_HEADERS="$KELVO_DEPS_ROOT/headers-httplib-0.18"
export WINEPREFIX=${KELVO_WINEPREFIX:-$KELVO_DEPS_ROOT/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
