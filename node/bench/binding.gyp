# SPDX-License-Identifier: Apache-2.0
# The benchmark's floor (floor.c): built by bench.js, never installed or packed.
{
  "targets": [{
    "target_name": "floor",
    "sources": ["floor.c"],
    "defines": ["NAPI_VERSION=8"],
    "cflags": ["<!@(pkg-config --cflags kestrove)"],
    "libraries": ["<!@(pkg-config --libs kestrove)"]
  }]
}
