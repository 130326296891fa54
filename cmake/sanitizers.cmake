# AddressSanitizer + UndefinedBehaviorSanitizer for the test build.
# Any report ends the process (no recovery), so a test cannot pass over one.
if(PK_SANITIZE)
  target_compile_options(pk_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(pk_options INTERFACE -fsanitize=address,undefined)
endif()
