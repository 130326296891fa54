# AddressSanitizer + UndefinedBehaviorSanitizer for the test build.
# Any report ends the process (no recovery), so a test cannot pass over one.
if(PK_SANITIZE)
  target_compile_options(pk_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(pk_options INTERFACE -fsanitize=address,undefined)
endif()

# The libFuzzer build (clang only): every target is instrumented for coverage
# and built with AddressSanitizer and UndefinedBehaviorSanitizer; only the
# <name>_fuzzer programs link libFuzzer's own main (fuzz/CMakeLists.txt).
if(PK_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PK_BUILD_FUZZ needs clang: configure with CC=clang CXX=clang++ "
                        "(make fuzz does)")
  endif()
  target_compile_options(pk_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(pk_options INTERFACE -fsanitize=address,undefined)
endif()
