# Our own targets call tl_warnings(target); generated code stays out of it.
function(tl_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# Library code: everything hidden unless marked with TUNLINK_API.
function(tl_library_defaults target)
  tl_warnings(${target})
  set_target_properties(${target} PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()
