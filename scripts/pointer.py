#!/usr/bin/env python3
"""Moves the X pointer along a short path (x,y pairs), as a user would,
through the XTest extension. Used by the demo to bring up the player's bars."""

import ctypes
import ctypes.util
import sys
import time


def main():
    points = [tuple(int(v) for v in p.split(",")) for p in sys.argv[1:]]
    if not points:
        print("usage: pointer.py X,Y [X,Y ...]", file=sys.stderr)
        return 2
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                          ctypes.c_int, ctypes.c_ulong]
    display = x11.XOpenDisplay(None)
    if not display:
        print("pointer.py: cannot open the display", file=sys.stderr)
        return 1
    for x, y in points:
        xtst.XTestFakeMotionEvent(display, -1, x, y, 0)
        x11.XFlush(display)
        time.sleep(0.05)
    x11.XCloseDisplay(display)
    return 0


if __name__ == "__main__":
    sys.exit(main())
