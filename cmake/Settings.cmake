# Deployment settings. A packager sets them with -D; the defaults serve a
# development build and configuring names every one left at its default.
set(_defaults_used)
macro(tarvelnost_setting name default doc)
  if(NOT DEFINED ${name})
    set(${name} "${default}" CACHE STRING "${doc}")
  endif()
  if("${${name}}" STREQUAL "${default}")
    list(APPEND _defaults_used ${name})
  endif()
endmacro()

tarvelnost_setting(TARVELNOST_KEY_LABEL "tarvelnost-cli-local-key-v1-dev"
  "31 ASCII bytes that open the local key derivation")
# The development default points at the discard port on loopback, so a
# development build never sends a query off the machine.
tarvelnost_setting(TARVELNOST_BOOTSTRAP_URLS
  "https://127.0.0.1:9/tarvelnost/api.txt;https://[::1]:9/tarvelnost/api.txt"
  "Addresses of the remote configuration document, tried in order (a CMake list)")
tarvelnost_setting(TARVELNOST_REMOTE_CONFIG_KEY "000102030405060708090a0b0c0d0e0f"
  "AES-128 key (and IV) of the remote configuration, 32 hexadecimal digits")
tarvelnost_setting(TARVELNOST_DEPRECATED_API_HOST "old-api.invalid"
  "API host whose addresses are dropped from the remote configuration")
tarvelnost_setting(TARVELNOST_DOH_RESOLVERS
  "https://dns.alidns.com/dns-query;https://doh.pub/dns-query"
  "The two DNS-over-HTTPS resolvers that head the TUN profile's nameservers")
tarvelnost_setting(TARVELNOST_DELAY_TEST_URL "https://www.gstatic.com/generate_204"
  "Latency-test address of the web console (answers 204)")
tarvelnost_setting(TARVELNOST_BUNDLE_DIR ""
  "Folder with a real mihomo.gz and the four geodata .gz files")

string(LENGTH "${TARVELNOST_KEY_LABEL}" _label_len)
if(NOT _label_len EQUAL 31 OR NOT TARVELNOST_KEY_LABEL MATCHES "^[ -~]+$")
  message(FATAL_ERROR "TARVELNOST_KEY_LABEL must be exactly 31 printable ASCII bytes (got ${_label_len})")
endif()
if(NOT TARVELNOST_REMOTE_CONFIG_KEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "TARVELNOST_REMOTE_CONFIG_KEY must be 32 hexadecimal digits")
endif()
string(LENGTH "${TARVELNOST_REMOTE_CONFIG_KEY}" _key_len)
if(NOT _key_len EQUAL 32)
  message(FATAL_ERROR "TARVELNOST_REMOTE_CONFIG_KEY must be 32 hexadecimal digits (got ${_key_len})")
endif()
list(LENGTH TARVELNOST_DOH_RESOLVERS _doh_len)
if(NOT _doh_len EQUAL 2)
  message(FATAL_ERROR "TARVELNOST_DOH_RESOLVERS must list exactly two addresses")
endif()
list(LENGTH TARVELNOST_BOOTSTRAP_URLS _boot_len)
if(_boot_len LESS 1)
  message(FATAL_ERROR "TARVELNOST_BOOTSTRAP_URLS must list at least one address")
endif()

if(_defaults_used)
  string(REPLACE ";" ", " _names "${_defaults_used}")
  message(STATUS "Deployment settings left at their development defaults: ${_names}")
endif()

# C++ string-array initialisers for the lists.
function(_tarvelnost_cxx_list out)
  set(_items)
  foreach(item IN LISTS ARGN)
    string(REPLACE "\\" "\\\\" item "${item}")
    string(REPLACE "\"" "\\\"" item "${item}")
    list(APPEND _items "\"${item}\"")
  endforeach()
  string(REPLACE ";" ", " _joined "${_items}")
  set(${out} "${_joined}" PARENT_SCOPE)
endfunction()
string(REPLACE ";" ", " TARVELNOST_DEFAULTS_USED "${_defaults_used}")
if(TARVELNOST_BUNDLE_DIR)
  set(TARVELNOST_CARRIES_STANDIN false)
else()
  set(TARVELNOST_CARRIES_STANDIN true)
endif()
_tarvelnost_cxx_list(TARVELNOST_BOOTSTRAP_URLS_CXX ${TARVELNOST_BOOTSTRAP_URLS})
_tarvelnost_cxx_list(TARVELNOST_DOH_RESOLVERS_CXX ${TARVELNOST_DOH_RESOLVERS})
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
