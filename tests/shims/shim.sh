#!/bin/sh
# A recording stand-in for the system tools the client runs (sudo,
# systemctl, install, cp, rm, setcap, getcap). Tests link it under the
# tool's name into a folder put first on the search path. Every call
# appends one record to $SHIM_LOG: the effective user id, the tool's name
# and each argument, separated by \037 and ended by \036, so arguments with
# spaces or line feeds stay intact. Apart from sudo, which runs its
# command, no shim changes anything outside the test's own folders.
name=${0##*/}
if [ -z "${SHIM_LOG:-}" ]; then
  echo "$name (shim): SHIM_LOG is not set" >&2
  exit 97
fi
{
  printf '%s\037%s' "$(id -u)" "$name"
  for arg in "$@"; do printf '\037%s' "$arg"; done
  printf '\036'
} >>"$SHIM_LOG"

case $name in
  sudo)
    [ "${SHIM_SUDO_STATUS:-0}" = 0 ] || exit "$SHIM_SUDO_STATUS"
    # A system tool named by its absolute path runs as its shim when there
    # is one, so nothing real is changed.
    case ${1:-} in
      /usr/sbin/* | /sbin/* | /usr/bin/* | /bin/*)
        if [ -x "${0%/*}/${1##*/}" ]; then
          tool="${0%/*}/${1##*/}"
          shift
          exec "$tool" "$@"
        fi
        ;;
    esac
    exec "$@"
    ;;
  systemctl)
    if [ "${1:-}" = status ]; then echo "* $2 - shim status"; fi
    exit "${SHIM_SYSTEMCTL_STATUS:-0}"
    ;;
  install)
    # Like install(1): copying a file onto itself is refused.
    if [ "${1:-}" != -d ] && [ $# -ge 2 ]; then
      eval "dst=\${$#}"
      eval "src=\${$(($# - 1))}"
      if [ "$src" -ef "$dst" ]; then
        echo "install: '$src' and '$dst' are the same file" >&2
        exit 1
      fi
    fi
    exit "${SHIM_INSTALL_STATUS:-0}"
    ;;
  cp)
    # Keep what would have been installed, for the test to read: the
    # last copy, and each by the name it was given.
    cat -- "$1" >"$SHIM_LOG.copied"
    cat -- "$1" >"$SHIM_LOG.copied.${2##*/}"
    exit "${SHIM_CP_STATUS:-0}"
    ;;
  rm)
    exit 0
    ;;
  setcap)
    exit "${SHIM_SETCAP_STATUS:-0}"
    ;;
  getcap)
    printf '%s' "${SHIM_GETCAP_OUTPUT:-}"
    exit "${SHIM_GETCAP_STATUS:-0}"
    ;;
  *)
    echo "$name (shim): unknown tool" >&2
    exit 98
    ;;
esac
