# OpenSSL as the targets OpenSSL::SSL and OpenSSL::Crypto for both builds.
# Linux: Debian's, linked statically, so a process carries only the parts it
# uses (the shared libraries cost an idle helper about 1.7 MiB of resident
# relocated pages). Windows: the static build that scripts/windows-deps.sh
# puts under ORLINQ_WINDOWS_DEPS (the cross toolchain searches only its own
# root).
if(WIN32)
  set(ORLINQ_WINDOWS_DEPS "" CACHE PATH "Prefix of the cross-built Windows libraries")
  set(_openssl_lib ${ORLINQ_WINDOWS_DEPS}/lib)
  if(NOT EXISTS ${_openssl_lib}/libssl.a OR NOT EXISTS ${_openssl_lib}/libcrypto.a)
    message(FATAL_ERROR "OpenSSL for Windows not found under ${ORLINQ_WINDOWS_DEPS}; run scripts/windows-deps.sh")
  endif()
  add_library(OpenSSL::Crypto STATIC IMPORTED)
  set_target_properties(OpenSSL::Crypto PROPERTIES
    IMPORTED_LOCATION ${_openssl_lib}/libcrypto.a
    INTERFACE_INCLUDE_DIRECTORIES ${ORLINQ_WINDOWS_DEPS}/include)
  target_link_libraries(OpenSSL::Crypto INTERFACE crypt32 ws2_32 advapi32 user32 gdi32 bcrypt)
  add_library(OpenSSL::SSL STATIC IMPORTED)
  set_target_properties(OpenSSL::SSL PROPERTIES
    IMPORTED_LOCATION ${_openssl_lib}/libssl.a
    INTERFACE_INCLUDE_DIRECTORIES ${ORLINQ_WINDOWS_DEPS}/include)
  target_link_libraries(OpenSSL::SSL INTERFACE OpenSSL::Crypto)
else()
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto SSL)
endif()
