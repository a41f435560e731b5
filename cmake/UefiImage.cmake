# Builds PE32+ UEFI images from the project's C++ with the system g++ and
# Debian's gnu-efi (crt0, libefi, libgnuefi, objcopy's efi targets), then
# lays each file out so that file offsets equal RVAs (tools/pe_flatten).

set(GNU_EFI_INCLUDE_DIR /usr/include/efi CACHE PATH "gnu-efi headers")
set(GNU_EFI_LIB_DIR /usr/lib CACHE PATH "gnu-efi crt0 and libraries")
find_program(FLASH_LD ld REQUIRED)
find_program(FLASH_OBJCOPY objcopy REQUIRED)
find_program(FLASH_AR ar REQUIRED)
find_program(FLASH_READELF readelf REQUIRED)

foreach(f crt0-efi-x86_64.o libefi.a libgnuefi.a)
  if(NOT EXISTS ${GNU_EFI_LIB_DIR}/${f})
    message(FATAL_ERROR "gnu-efi is missing ${GNU_EFI_LIB_DIR}/${f}: run scripts/install-deps.sh")
  endif()
endforeach()

# Compile options of freestanding UEFI code.
add_library(uefi_flags INTERFACE)
target_include_directories(uefi_flags INTERFACE
  ${GNU_EFI_INCLUDE_DIR} ${GNU_EFI_INCLUDE_DIR}/x86_64 ${PROJECT_SOURCE_DIR}/include
  ${PROJECT_SOURCE_DIR})
target_compile_definitions(uefi_flags INTERFACE GNU_EFI_USE_MS_ABI=1 FLASH_UEFI_BUILD=1)
target_compile_options(uefi_flags INTERFACE
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
  -fshort-wchar -mno-red-zone -fpic -fno-stack-protector -fno-strict-aliasing
  -fno-asynchronous-unwind-tables -maccumulate-outgoing-args -mgeneral-regs-only
  -fno-tree-loop-distribute-patterns -O2 -Wall -Wextra -Werror)

set(FLASH_UEFI_LDS ${PROJECT_SOURCE_DIR}/cmake/uefi_flat.lds)

# add_uefi_image(NAME SUBSYSTEM app|driver [OBJECTS objects...] SOURCES ...):
# the objects (compiled elsewhere for UEFI) are linked first, in their order.
function(add_uefi_image name)
  cmake_parse_arguments(ARG "" "SUBSYSTEM" "SOURCES;OBJECTS" ${ARGN})
  if(ARG_SUBSYSTEM STREQUAL "app")
    set(target efi-app-x86_64)
  elseif(ARG_SUBSYSTEM STREQUAL "driver")
    set(target efi-bsdrv-x86_64)
  else()
    message(FATAL_ERROR "add_uefi_image: SUBSYSTEM app or driver")
  endif()
  add_library(${name}_uefi_obj OBJECT ${ARG_SOURCES})
  target_link_libraries(${name}_uefi_obj PRIVATE uefi_flags)
  set(out ${CMAKE_BINARY_DIR}/${name}.efi)
  add_custom_command(OUTPUT ${out}
    COMMAND ${FLASH_LD} -nostdlib -znocombreloc --no-warn-rwx-segments -shared -Bsymbolic
            -T ${FLASH_UEFI_LDS} ${GNU_EFI_LIB_DIR}/crt0-efi-x86_64.o
            ${ARG_OBJECTS} $<TARGET_OBJECTS:${name}_uefi_obj>
            -L${GNU_EFI_LIB_DIR} -lefi -lgnuefi -o ${name}.so
    COMMAND ${CMAKE_COMMAND} -DREADELF=${FLASH_READELF} -DSO=${name}.so
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckRelocations.cmake
    COMMAND ${FLASH_OBJCOPY} -j .text -j .sdata -j .data -j .dynamic -j .dynsym -j .bss -j .rel
            -j .rela -j .rel.* -j .rela.* -j .reloc --target=${target}
            --file-alignment 32 --section-alignment 32 ${name}.so ${name}.pe
    COMMAND $<TARGET_FILE:pe_flatten> ${name}.pe ${out}
    DEPENDS ${name}_uefi_obj ${ARG_OBJECTS} $<TARGET_OBJECTS:${name}_uefi_obj> pe_flatten ${FLASH_UEFI_LDS}
            ${PROJECT_SOURCE_DIR}/cmake/CheckRelocations.cmake
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    COMMAND_EXPAND_LISTS
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${out})
endfunction()

# gnu-efi's libefi for host programs: the same routines (StatusToString),
# without the members that define memset/memcpy and setjmp/longjmp, which
# would replace the C library's (and the sanitizers') versions.
set(FLASH_LIBEFI_HOST ${CMAKE_BINARY_DIR}/libefi_host.a)
add_custom_command(OUTPUT ${FLASH_LIBEFI_HOST}
  COMMAND ${CMAKE_COMMAND} -E copy ${GNU_EFI_LIB_DIR}/libefi.a ${FLASH_LIBEFI_HOST}
  COMMAND ${FLASH_AR} d ${FLASH_LIBEFI_HOST} init.o setjmp.o
  DEPENDS ${GNU_EFI_LIB_DIR}/libefi.a
  VERBATIM)
add_custom_target(libefi_host_archive DEPENDS ${FLASH_LIBEFI_HOST})
add_library(efi_host STATIC IMPORTED GLOBAL)
set_target_properties(efi_host PROPERTIES IMPORTED_LOCATION ${FLASH_LIBEFI_HOST})
add_dependencies(efi_host libefi_host_archive)
