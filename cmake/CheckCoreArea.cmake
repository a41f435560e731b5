# Fails the build when the built FlashCore.efi does not fit the launcher's
# core container (-DCORE=file -DAREA=capacity).
file(SIZE "${CORE}" core_size)
math(EXPR area "${AREA}" OUTPUT_FORMAT DECIMAL)
if(core_size GREATER area)
  message(FATAL_ERROR "FlashCore.efi is ${core_size} bytes; the launcher's core area holds "
                      "${area}: raise FLASH_CORE_AREA_SIZE")
endif()
