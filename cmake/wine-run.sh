#!/bin/sh
# Runs a Windows program of the build under wine: wine-run.sh PREFIX WINESERVER WINE PROGRAM ARGS
# A private prefix, no wine diagnostics in the program's output, and a wine server that stays
# 30 s after its last program, so that the next program starts in a fraction of a second (a
# server of its own costs each start about 3 s).
prefix=$1 wineserver=$2 wine=$3
shift 3
# Wine takes only an absolute prefix; one given by hand may be relative to the caller's folder.
case $prefix in
  /*) ;;
  *) prefix=$(pwd)/$prefix ;;
esac
export WINEPREFIX="$prefix" WINEDEBUG=-all
if ! "$wineserver" -k0 2>/dev/null; then
  "$wineserver" -p30 </dev/null >/dev/null 2>&1
  # Wine's background services start with a server's first program and live as long as the
  # server: started by a program of no output, they keep no caller's output open (a test's
  # output would stay open, and its test running, until the server ends).
  setarch "$(uname -m)" -R "$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1
fi
# Without address randomisation: wine maps its shared user data at a fixed address, which a
# randomised mapping takes now and then ("failed to map the shared user data", status 1 at
# once and no output: about one start in 1,500 here).
exec setarch "$(uname -m)" -R "$wine" "$@"
