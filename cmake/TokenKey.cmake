# Built-in key for plugin registration tokens.
#
# LUMOKIT_TOKEN_PUBLIC_KEY names a PEM file holding an RSA-2048 key with
# public exponent 65537: a private key ("PRIVATE KEY" or "RSA PRIVATE KEY"),
# a public key ("PUBLIC KEY") or a PKCS#1 public key ("RSA PUBLIC KEY").
# Only the public half is embedded. The default, keys/dev-token-key.pem, is a
# development key for tests and demos only: its private half is in the
# repository, so it must never be built into a device image.
#
# The key becomes two hexadecimal texts in
# ${CMAKE_BINARY_DIR}/generated/lumokit_token_key.h:
#   kLumokitTokenModulusHex   514 upper-case digits: "00" then the modulus
#   kLumokitTokenExponentHex  "010001"
# The openssl command-line tool (Debian package "openssl") does the reading.

find_program(LUMOKIT_OPENSSL_EXECUTABLE openssl)
if(NOT LUMOKIT_OPENSSL_EXECUTABLE)
  message(FATAL_ERROR
    "The openssl command-line tool is needed to embed the token key "
    "(Debian package: openssl).")
endif()

get_filename_component(_lk_key_file "${LUMOKIT_TOKEN_PUBLIC_KEY}" ABSOLUTE
  BASE_DIR "${CMAKE_SOURCE_DIR}")
if(NOT EXISTS "${_lk_key_file}" OR IS_DIRECTORY "${_lk_key_file}")
  message(FATAL_ERROR
    "LUMOKIT_TOKEN_PUBLIC_KEY: no such file: ${_lk_key_file}")
endif()
# Re-run the configuration when the key file changes.
set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY
  CMAKE_CONFIGURE_DEPENDS "${_lk_key_file}")

file(READ "${_lk_key_file}" _lk_key_pem)
if(_lk_key_pem MATCHES "-----BEGIN RSA PUBLIC KEY-----")
  set(_lk_key_in_args -RSAPublicKey_in)
elseif(_lk_key_pem MATCHES "-----BEGIN PUBLIC KEY-----")
  set(_lk_key_in_args -pubin)
elseif(_lk_key_pem MATCHES "-----BEGIN ENCRYPTED PRIVATE KEY-----")
  message(FATAL_ERROR
    "LUMOKIT_TOKEN_PUBLIC_KEY: ${_lk_key_file} is an encrypted private key; "
    "give its public key instead (openssl pkey -in KEY -pubout -out PUBLIC.pem).")
elseif(_lk_key_pem MATCHES "-----BEGIN (RSA )?PRIVATE KEY-----")
  # An empty pass phrase: an encrypted key fails instead of prompting.
  set(_lk_key_in_args -passin pass:)
else()
  message(FATAL_ERROR
    "LUMOKIT_TOKEN_PUBLIC_KEY: ${_lk_key_file} holds no PEM RSA key "
    "(expected PRIVATE KEY, RSA PRIVATE KEY, PUBLIC KEY or RSA PUBLIC KEY).")
endif()

execute_process(
  COMMAND "${LUMOKIT_OPENSSL_EXECUTABLE}" rsa ${_lk_key_in_args}
          -in "${_lk_key_file}" -noout -text -modulus
  INPUT_FILE /dev/null
  RESULT_VARIABLE _lk_key_rc
  OUTPUT_VARIABLE _lk_key_out
  ERROR_VARIABLE _lk_key_err)
if(NOT _lk_key_rc EQUAL 0)
  string(STRIP "${_lk_key_err}" _lk_key_err)
  message(FATAL_ERROR
    "LUMOKIT_TOKEN_PUBLIC_KEY: openssl cannot read ${_lk_key_file} as an "
    "unencrypted RSA key: ${_lk_key_err}")
endif()

if(NOT _lk_key_out MATCHES "-Key: \\(([0-9]+) bit")
  message(FATAL_ERROR "LUMOKIT_TOKEN_PUBLIC_KEY: no key size in openssl's description of ${_lk_key_file}")
endif()
set(_lk_key_bits "${CMAKE_MATCH_1}")
if(NOT _lk_key_bits EQUAL 2048)
  message(FATAL_ERROR
    "LUMOKIT_TOKEN_PUBLIC_KEY: ${_lk_key_file} is a ${_lk_key_bits}-bit key; "
    "tokens carry 256-byte signatures, so the key must be RSA-2048.")
endif()

if(NOT _lk_key_out MATCHES "[Ee]xponent: ([0-9]+) ")
  message(FATAL_ERROR "LUMOKIT_TOKEN_PUBLIC_KEY: no public exponent in openssl's description of ${_lk_key_file}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL "65537")
  message(FATAL_ERROR
    "LUMOKIT_TOKEN_PUBLIC_KEY: ${_lk_key_file} has public exponent "
    "${CMAKE_MATCH_1}; the manager's key must use 65537.")
endif()

if(NOT _lk_key_out MATCHES "Modulus=([0-9A-Fa-f]+)")
  message(FATAL_ERROR "LUMOKIT_TOKEN_PUBLIC_KEY: no modulus in openssl's output for ${_lk_key_file}")
endif()
string(TOUPPER "${CMAKE_MATCH_1}" _lk_key_modulus)
string(LENGTH "${_lk_key_modulus}" _lk_key_modulus_len)
if(NOT _lk_key_modulus_len EQUAL 512 OR NOT _lk_key_modulus MATCHES "^[89A-F]")
  message(FATAL_ERROR
    "LUMOKIT_TOKEN_PUBLIC_KEY: the modulus of ${_lk_key_file} is not 2048 bits long.")
endif()

set(LUMOKIT_TOKEN_MODULUS_HEX "00${_lk_key_modulus}")
set(LUMOKIT_TOKEN_EXPONENT_HEX "010001")
message(STATUS "Token verification key: ${_lk_key_file}")

set(LUMOKIT_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
# file(CONFIGURE) leaves the header untouched when the key did not change.
file(CONFIGURE OUTPUT "${LUMOKIT_GENERATED_DIR}/lumokit_token_key.h" CONTENT
"// Generated at configure time from @_lk_key_file@; do not edit.
// Public key that verifies plugin registration tokens.
#pragma once

inline constexpr const char* kLumokitTokenModulusHex =
    \"@LUMOKIT_TOKEN_MODULUS_HEX@\";
inline constexpr const char* kLumokitTokenExponentHex = \"@LUMOKIT_TOKEN_EXPONENT_HEX@\";
" @ONLY)

target_include_directories(lumokit_manager PRIVATE "${LUMOKIT_GENERATED_DIR}")
