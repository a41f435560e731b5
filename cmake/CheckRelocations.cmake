# Fails the build when a linked UEFI image (-DSO=file.so, before objcopy)
# holds a dynamic relocation other than R_X86_64_RELATIVE: an image has no
# dynamic linker, so a GOT entry bound to a symbol (an inline variable, a
# weak definition) would stay 0 on the board. Names each such symbol.
execute_process(COMMAND ${READELF} --relocs --wide ${SO}
  OUTPUT_VARIABLE relocs RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "readelf could not read ${SO}")
endif()
string(REGEX MATCHALL "R_X86_64_[A-Z0-9_]+[^\n]*" entries "${relocs}")
set(bad)
foreach(entry ${entries})
  if(NOT entry MATCHES "^R_X86_64_(RELATIVE|NONE)")
    string(REGEX REPLACE " +" " " entry "${entry}")
    list(APPEND bad "${entry}")
  endif()
endforeach()
if(bad)
  list(JOIN bad "\n  " lines)
  message(FATAL_ERROR "${SO}: relocations the image loader cannot apply (give the symbols "
                      "internal linkage):\n  ${lines}")
endif()
