# Warnings and floating-point settings shared by every target.
# Results are defined down to the order of single and double precision
# operations, so contraction into fused multiply-adds stays off.
add_library(pk_options INTERFACE)
target_compile_options(pk_options INTERFACE
  -Wall -Wextra
  -ffp-contract=off
  $<$<BOOL:${PK_WERROR}>:-Werror>)
