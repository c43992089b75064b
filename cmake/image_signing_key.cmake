# The provider's key that signs the recovery image's manifest: read at configure time, checked to be an
# ECDSA P-256 public key, and built into the program as KELVO_IMAGE_SIGNING_KEY_PEM (empty: no manifest).
set(KELVO_IMAGE_SIGNING_KEY "" CACHE FILEPATH
    "PEM file of the provider's ECDSA P-256 public key that signs the recovery image's manifest")
# Test builds only: a key pair made once in this build folder, its private half there for the page tests
# to sign with. Never set for a build that is handed out: whoever can read the folder can sign.
option(KELVO_TEST_IMAGE_SIGNING_KEY "Sign manifests with a key pair made in the build folder (test builds)" OFF)

find_program(KELVO_OPENSSL openssl)

# Makes <folder>/<name>.key.pem (SEC1), <name>.key.der and <name>.pub.pem once; later runs keep them.
function(kelvo_make_p256_key_pair folder name)
  if(EXISTS "${folder}/${name}.pub.pem")
    return()
  endif()
  if(NOT KELVO_OPENSSL)
    message(FATAL_ERROR "openssl is needed to make the test signing keys: run scripts/setup")
  endif()
  file(MAKE_DIRECTORY "${folder}")
  execute_process(COMMAND "${KELVO_OPENSSL}" ecparam -name prime256v1 -genkey -noout -out "${folder}/${name}.key.pem"
                  RESULT_VARIABLE made1)
  execute_process(COMMAND "${KELVO_OPENSSL}" ec -in "${folder}/${name}.key.pem" -outform DER
                          -out "${folder}/${name}.key.der" RESULT_VARIABLE made2 ERROR_QUIET)
  execute_process(COMMAND "${KELVO_OPENSSL}" ec -in "${folder}/${name}.key.pem" -pubout
                          -out "${folder}/${name}.pub.pem" RESULT_VARIABLE made3 ERROR_QUIET)
  if(NOT made1 EQUAL 0 OR NOT made2 EQUAL 0 OR NOT made3 EQUAL 0)
    message(FATAL_ERROR "openssl could not make the key pair ${folder}/${name}")
  endif()
endfunction()

set(kelvo_signing_key_file "${KELVO_IMAGE_SIGNING_KEY}")
if(kelvo_signing_key_file STREQUAL "" AND KELVO_TEST_IMAGE_SIGNING_KEY)
  kelvo_make_p256_key_pair("${CMAKE_BINARY_DIR}/test-signing" provider)
  set(kelvo_signing_key_file "${CMAKE_BINARY_DIR}/test-signing/provider.pub.pem")
endif()

set(KELVO_IMAGE_SIGNING_KEY_PEM "")
if(NOT kelvo_signing_key_file STREQUAL "")
  if(NOT EXISTS "${kelvo_signing_key_file}")
    message(FATAL_ERROR "KELVO_IMAGE_SIGNING_KEY='${kelvo_signing_key_file}' does not exist")
  endif()
  file(READ "${kelvo_signing_key_file}" pem)
  string(REGEX REPLACE "[\r\n \t]+" "" compact "${pem}")
  # A P-256 key's SubjectPublicKeyInfo is 91 bytes whose first 27 (the curve's header and 0x04, an
  # uncompressed point) read as the fixed 36 characters below: 124 characters in all, "==" at the end.
  if(NOT compact MATCHES
     "^-----BEGINPUBLICKEY-----(MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE[A-Za-z0-9+/]+==)-----ENDPUBLICKEY-----$")
    message(FATAL_ERROR "KELVO_IMAGE_SIGNING_KEY='${kelvo_signing_key_file}' is not a PEM ECDSA P-256 public key "
                        "(openssl ec -pubout writes one)")
  endif()
  set(body "${CMAKE_MATCH_1}")
  string(LENGTH "${body}" body_length)
  if(NOT body_length EQUAL 124)
    message(FATAL_ERROR "KELVO_IMAGE_SIGNING_KEY='${kelvo_signing_key_file}' is not a P-256 public key")
  endif()
  if(KELVO_OPENSSL)
    # The point must lie on the curve; openssl checks that when it reads the key.
    execute_process(COMMAND "${KELVO_OPENSSL}" pkey -pubin -in "${kelvo_signing_key_file}" -noout
                    RESULT_VARIABLE readable OUTPUT_QUIET ERROR_QUIET)
    if(NOT readable EQUAL 0)
      message(FATAL_ERROR "KELVO_IMAGE_SIGNING_KEY='${kelvo_signing_key_file}': openssl cannot read the key")
    endif()
  endif()
  # Blanks stand for the line breaks: the reader ignores both, and the text stays one C++ literal.
  set(KELVO_IMAGE_SIGNING_KEY_PEM "-----BEGIN PUBLIC KEY----- ${body} -----END PUBLIC KEY-----")
endif()
