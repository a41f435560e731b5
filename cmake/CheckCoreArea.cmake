# Fails the build when the built FlashCore.efi does not fit the launcher's
# core container (-DCORE=file -DAREA=capacity), and names a capacity that
# fits: the core's size rounded up to 64 KiB.
file(SIZE "${CORE}" core_size)
math(EXPR area "${AREA}" OUTPUT_FORMAT DECIMAL)
if(core_size GREATER area)
  function(to_hex out value)
    math(EXPR hex "${value}" OUTPUT_FORMAT HEXADECIMAL)
    string(SUBSTRING "${hex}" 2 -1 digits)
    string(TOUPPER "${digits}" digits)
    set(${out} "0x${digits}" PARENT_SCOPE)
  endfunction()
  math(EXPR fits "(${core_size} + 0xFFFF) / 0x10000 * 0x10000")
  to_hex(area_hex ${area})
  to_hex(core_hex ${core_size})
  to_hex(fits_hex ${fits})
  message(FATAL_ERROR "FLASH_CORE_AREA_SIZE is ${area_hex} but FlashCore.efi needs ${core_hex}; "
                      "configure with -DFLASH_CORE_AREA_SIZE=${fits_hex}")
endif()
