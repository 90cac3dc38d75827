# OpenSSL as the targets OpenSSL::SSL and OpenSSL::Crypto for both builds:
# the static OpenSSL 3.5 that scripts/openssl.sh builds from Debian 13's
# source package (Debian 12's 3.0 has neither ML-KEM nor ML-DSA). Static on
# Linux too, so a process carries only the parts it uses. The script keeps
# DIR/linux and DIR/windows pointing at the newest complete build.
if(WIN32)
  set(_openssl_system windows)
else()
  set(_openssl_system linux)
endif()
set(ORLINQ_OPENSSL /var/cache/orlinq/openssl/${_openssl_system} CACHE PATH
  "Prefix of the static OpenSSL 3.5 build (scripts/openssl.sh)")
set(_openssl_lib ${ORLINQ_OPENSSL}/lib)
if(NOT EXISTS ${_openssl_lib}/libssl.a OR NOT EXISTS ${_openssl_lib}/libcrypto.a)
  message(FATAL_ERROR "OpenSSL 3.5 not found under ${ORLINQ_OPENSSL}; "
    "run scripts/openssl.sh /var/cache/orlinq/openssl ${_openssl_system}")
endif()
file(STRINGS ${ORLINQ_OPENSSL}/include/openssl/opensslv.h _openssl_version
  REGEX "^# *define OPENSSL_VERSION_STR ")
if(NOT _openssl_version MATCHES "\"3\\.5\\.")
  message(FATAL_ERROR "OpenSSL under ${ORLINQ_OPENSSL} is not 3.5: ${_openssl_version}")
endif()

add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION ${_openssl_lib}/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${ORLINQ_OPENSSL}/include)
if(WIN32)
  target_link_libraries(OpenSSL::Crypto INTERFACE crypt32 ws2_32 advapi32 user32 gdi32 bcrypt)
else()
  find_package(Threads REQUIRED)
  target_link_libraries(OpenSSL::Crypto INTERFACE Threads::Threads ${CMAKE_DL_LIBS})
endif()
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION ${_openssl_lib}/libssl.a
  INTERFACE_INCLUDE_DIRECTORIES ${ORLINQ_OPENSSL}/include)
target_link_libraries(OpenSSL::SSL INTERFACE OpenSSL::Crypto)
