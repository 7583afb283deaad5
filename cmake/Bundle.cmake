# The tree carried inside the executable: the gzip-compressed core and the
# four geodata files ("bundle/<name>.gz") and the three web console files
# ("ui/<name>"). The bytes are pulled in by the assembler's .incbin from a
# generated .S file, together with a small table (member name -> offset and
# length) that core/bundle.cc reads; nothing is turned into a C array, so a
# 49 MB core costs neither compile time nor compiler memory.
#
# TARVELNOST_BUNDLE_DIR names a folder with the real mihomo.gz and the four
# geodata .gz files. Without it the development stand-in core
# (tools/standin-core) is built, gzipped and carried instead, with small
# placeholder geodata from bundle/samples.

find_program(TARVELNOST_GZIP gzip REQUIRED)
set(_bundle_gen ${CMAKE_BINARY_DIR}/bundle)
file(MAKE_DIRECTORY ${_bundle_gen})
set(_geodata GEOIP.metadb GEOIP.dat GEOSITE.dat ASN.mmdb)

set(_members)       # member names, in carried order
set(_member_files)  # the files holding their bytes, same order

if(TARVELNOST_BUNDLE_DIR)
  get_filename_component(_bundle_src "${TARVELNOST_BUNDLE_DIR}" ABSOLUTE)
  foreach(name mihomo ${_geodata})
    if(NOT EXISTS "${_bundle_src}/${name}.gz")
      message(FATAL_ERROR "TARVELNOST_BUNDLE_DIR (${_bundle_src}) has no ${name}.gz")
    endif()
    list(APPEND _members bundle/${name}.gz)
    list(APPEND _member_files ${_bundle_src}/${name}.gz)
  endforeach()
  message(STATUS "Carrying the proxy core and geodata from ${_bundle_src}")
else()
  message(STATUS "TARVELNOST_BUNDLE_DIR is not set: this build carries the DEVELOPMENT STAND-IN core "
                 "(tools/standin-core: controller, direct-forwarding mixed port, no protocol engines) and placeholder geodata. "
                 "Set TARVELNOST_BUNDLE_DIR to a folder with mihomo.gz and the four geodata .gz files "
                 "for a release.")
  if(TARVELNOST_FUZZ)
    # The fuzz targets never run the core, and clang 14 cannot build the
    # stand-in's coroutines against libstdc++: carry a small script instead.
    file(WRITE ${_bundle_gen}/mihomo.placeholder "#!/bin/sh\nexit 0\n")
    add_custom_command(
      OUTPUT ${_bundle_gen}/mihomo.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${_bundle_gen}/mihomo.placeholder ${_bundle_gen}/mihomo
      COMMAND ${TARVELNOST_GZIP} -9 -n -f ${_bundle_gen}/mihomo
      DEPENDS ${_bundle_gen}/mihomo.placeholder
      VERBATIM)
  else()
    if(NOT TARVELNOST_TESTS)
      # Otherwise tools/ adds it with the other stand-ins.
      add_subdirectory(${CMAKE_SOURCE_DIR}/tools/standin-core ${CMAKE_BINARY_DIR}/tools/standin-core)
    endif()
    # Debug sections are dropped (the symbol table stays, for readable
    # sanitizer reports): the carried core stays a few MB.
    add_custom_command(
      OUTPUT ${_bundle_gen}/mihomo.gz
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:standin-core> ${_bundle_gen}/mihomo
      COMMAND ${CMAKE_STRIP} --strip-debug ${_bundle_gen}/mihomo
      COMMAND ${TARVELNOST_GZIP} -9 -n -f ${_bundle_gen}/mihomo
      DEPENDS standin-core
      COMMENT "Compressing the stand-in core for the carried tree"
      VERBATIM)
  endif()
  list(APPEND _members bundle/mihomo.gz)
  list(APPEND _member_files ${_bundle_gen}/mihomo.gz)
  foreach(name ${_geodata})
    add_custom_command(
      OUTPUT ${_bundle_gen}/${name}.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/bundle/samples/${name} ${_bundle_gen}/${name}
      COMMAND ${TARVELNOST_GZIP} -9 -n -f ${_bundle_gen}/${name}
      DEPENDS ${CMAKE_SOURCE_DIR}/bundle/samples/${name}
      VERBATIM)
    list(APPEND _members bundle/${name}.gz)
    list(APPEND _member_files ${_bundle_gen}/${name}.gz)
  endforeach()
endif()

# The console files. app.js gets the latency-test address written into it
# here; the address lands in a JavaScript string, so it is checked first.
if(NOT TARVELNOST_DELAY_TEST_URL MATCHES "^https?://[^\"'\\\\<> \t\r\n]+$")
  message(FATAL_ERROR "TARVELNOST_DELAY_TEST_URL must be an http(s) address without quotes, "
                      "backslashes, angle brackets or white space")
endif()
# A tree without the console files (while they are being written) carries
# minimal placeholder pages, so that every step still runs.
set(_placeholder_index.html "<!doctype html>
<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>Tarvelnost</title>
<link rel=\"stylesheet\" href=\"./style.css\"></head>
<body><main class=\"shell\"><h1>Tarvelnost</h1><p>本地代理控制台</p></main>
<script src=\"./app.js\"></script></body></html>
")
set(_placeholder_app.js "const delayTestURL = \"@TARVELNOST_DELAY_TEST_URL@\";\n")
set(_placeholder_style.css "body { font-family: sans-serif; }\n")
# A console file that appears or goes reconfigures the build.
file(GLOB _ui_present CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/*)
foreach(name index.html app.js style.css)
  set(_src ${CMAKE_SOURCE_DIR}/ui/${name})
  if(NOT EXISTS ${_src})
    message(STATUS "ui/${name} is missing: carrying a placeholder")
    set(_src ${_bundle_gen}/placeholder/${name})
    file(WRITE ${_src}.new "${_placeholder_${name}}")
    configure_file(${_src}.new ${_src} COPYONLY)
  endif()
  if(name STREQUAL "app.js")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_src})
    file(READ ${_src} _app_js)
    string(REPLACE "@TARVELNOST_DELAY_TEST_URL@" "${TARVELNOST_DELAY_TEST_URL}" _app_js "${_app_js}")
    file(WRITE ${_bundle_gen}/app.js.new "${_app_js}")
    configure_file(${_bundle_gen}/app.js.new ${_bundle_gen}/ui/app.js COPYONLY)
    set(_src ${_bundle_gen}/ui/app.js)
  endif()
  list(APPEND _members ui/${name})
  list(APPEND _member_files ${_src})
endforeach()

# The generated assembler file: the table first (count, then per member
# name offset, name length, data offset, data length, all relative to the
# table), then the names, then the bytes. Offsets within one section are
# assembly-time constants: no relocations, the table stays read-only.
list(LENGTH _members _count)
set(_table "")
set(_names "")
set(_data "")
math(EXPR _last "${_count} - 1")
foreach(i RANGE ${_last})
  list(GET _members ${i} _m)
  list(GET _member_files ${i} _f)
  string(APPEND _table "\t.quad .Lname${i} - tarvelnost_bundle_table, .Lname${i}_end - .Lname${i}, "
                       ".Ldata${i} - tarvelnost_bundle_table, .Ldata${i}_end - .Ldata${i}\n")
  string(APPEND _names ".Lname${i}:\n\t.ascii \"${_m}\"\n.Lname${i}_end:\n")
  string(APPEND _data "\t.balign 16\n.Ldata${i}:\n\t.incbin \"${_f}\"\n.Ldata${i}_end:\n")
endforeach()
set(_asm "/* Generated by cmake/Bundle.cmake: the files carried inside the executable. */
\t.section .rodata.tarvelnost_bundle,\"a\",@progbits
\t.balign 16
\t.globl tarvelnost_bundle_table
\t.hidden tarvelnost_bundle_table
\t.type tarvelnost_bundle_table, @object
tarvelnost_bundle_table:
\t.quad ${_count}
${_table}${_names}${_data}\t.size tarvelnost_bundle_table, . - tarvelnost_bundle_table
\t.section .note.GNU-stack,\"\",@progbits
")
file(WRITE ${_bundle_gen}/carried.S.new "${_asm}")
configure_file(${_bundle_gen}/carried.S.new ${_bundle_gen}/carried.S COPYONLY)

target_sources(tarvelnost PRIVATE ${_bundle_gen}/carried.S)
# The assembler does not report .incbin inputs as dependencies.
set_source_files_properties(${_bundle_gen}/carried.S PROPERTIES OBJECT_DEPENDS "${_member_files}")
