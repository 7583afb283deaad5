#!/bin/sh
# The manual page renders through man and groff (as Debian's man runs
# them, with preconv for the Chinese text) without a single warning and
# without a space inside Chinese text, and names every command and option
# the completion scripts know (the rows of the command table, all but the
# hidden ones, with their sub-words and options).
# Usage: manual.sh <rendered page> <tarvelnost-cli>
set -eu
page=$1
cli=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for width in 80 100; do
  LC_ALL=C.UTF-8 MANWIDTH=$width \
    man --warnings=all -E UTF-8 -l "$page" >"$work/out" 2>"$work/err" || { echo "man failed"; status=1; }
  if [ -s "$work/err" ]; then
    echo "warnings at width $width:"; cat "$work/err"; status=1
  fi
  # A line break inside a Chinese sentence of the source becomes a space
  # between two Chinese characters (or punctuation marks) on the page.
  cjk='[\p{Han}\x{3000}-\x{303F}\x{FF00}-\x{FFEF}]'
  if LC_ALL=C.UTF-8 grep -nP "$cjk +$cjk" "$work/out" >"$work/spaces"; then
    echo "spaces between Chinese characters at width $width:"; cat "$work/spaces"; status=1
  fi
done
grep -q '^名称' "$work/out" || { echo "no 名称 section"; status=1; }
# Every command word, sub-word and option of the fish script (one
# `complete` line each) appears in the rendered page as a word of its own.
"$cli" completion fish >"$work/fish"
words=$(sed -n 's/.*__fish_use_subcommand -a \([^ ]*\) .*/\1/p' "$work/fish")
subwords=$(sed -n "s/.*__tarvelnost_cli_first_word_of [^']*' -a '\([^']*\)'.*/\1/p" "$work/fish" | tr ' ' '\n' | sort -u)
options=$(sed -n -e 's/^complete .* -l \([^ ]*\).*/--\1/p' -e 's/^complete .* -s \([^ ]*\).*/-\1/p' "$work/fish" | sort -u)
for w in $words $subwords $options; do
  if ! grep -Eq -- "(^|[^-[:alnum:]])$w([^-[:alnum:]]|\$)" "$work/out"; then
    echo "the manual does not name $w"; status=1
  fi
done
for v in TARVELNOST_HOME TARVELNOST_API TARVELNOST_CORE config.json profile.yaml.enc runtime-config.yaml core.log; do
  grep -qF -- "$v" "$work/out" || { echo "the manual does not name $v"; status=1; }
done
[ "$status" = 0 ] && echo "manual page: no warnings, $(echo $words | wc -w) commands, $(echo $subwords | wc -w) sub-words and $(echo $options | wc -w) options named"
exit "$status"
