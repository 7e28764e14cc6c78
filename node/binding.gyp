# SPDX-License-Identifier: Apache-2.0
# The addon: one C++ file on node-addon-api over kestrove's C interface (libkestrove.so.0), whose
# flags come from pkg-config. scripts/install.js runs node-gyp with Node's own headers.
{
  "targets": [{
    "target_name": "kestrove",
    "sources": ["src/addon.cc"],
    # Node-API 8 (Node 12.22 and later): type tags, instance data. No C++ exceptions: failures
    # are values here, and node-addon-api reports its own as pending JavaScript exceptions.
    # Where it cannot (a Worker's environment being torn down runs no JavaScript), it is told to
    # drop the exception rather than end the process; the addon's own completions never throw.
    "defines": ["NAPI_VERSION=8", "NAPI_DISABLE_CPP_EXCEPTIONS",
                "NODE_ADDON_API_DISABLE_DEPRECATED",
                "NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS"],
    "cflags_cc!": ["-std=gnu++17"],
    # node-addon-api's headers as system ones: their warnings are not ours to fix.
    "cflags_cc": ["-isystem",
                  "<!(node -p \"require('path').dirname(require.resolve('node-addon-api/napi.h'))\")",
                  "-std=c++20", "-Wall", "-Wextra", "-Wshadow", "-Wformat=2",
                  "-Wimplicit-fallthrough", "-fstack-protector-strong",
                  "-fstack-clash-protection", "-U_FORTIFY_SOURCE", "-D_FORTIFY_SOURCE=2",
                  "<!@(pkg-config --cflags kestrove)"],
    # The directory the library was found in at install time is where the addon looks for it
    # at run time (a RUNPATH, so that LD_LIBRARY_PATH still overrides it): a library installed
    # outside the loader's own directories (a prefix of one's own, found through
    # PKG_CONFIG_PATH) is found without LD_LIBRARY_PATH. In a system directory it changes
    # nothing.
    "ldflags": ["-Wl,-z,relro", "-Wl,-z,now", "-Wl,-z,noexecstack", "-Wl,--enable-new-dtags",
                "-Wl,-rpath,<!(pkg-config --variable=libdir kestrove)"],
    "libraries": ["<!@(pkg-config --libs kestrove)"],
    "conditions": [
      ["target_arch == 'x64' or target_arch == 'ia32'", {"cflags_cc": ["-fcf-protection"]}]
    ]
  }]
}
