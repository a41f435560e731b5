# The tree's units. A unit is a directory below the root (base, smi,
# sim/uefi, tests/support, ...); its CMakeLists.txt declares its targets
# with the functions below, and each names in USES the units whose headers
# its files include and whose libraries it links. A unit's library links
# what it USES privately; EXPORTS names the units its own headers expose to
# whoever uses it (linked publicly). scripts/check-layers.py reads these
# declarations, which must therefore be written out literally (no
# variables), and holds every file of the tree to them.
#
# flash_library([SOURCES file...] [USES unit...] [EXPORTS unit...] [LIBS lib...] [UEFI])
#     the unit's library, unit_<dir with / as _>: static with sources,
#     interface without; UEFI also compiles the sources once for the images
#     (unit_<name>_uefi, an object library).
# flash_program(NAME SOURCES file... [USES unit...] [LIBS lib...])
# flash_test(NAME [SOURCES file...] [USES unit...] [LIBS lib...] [LABELS l] [TIMEOUT s])
#     a GoogleTest binary from NAME.cpp (or SOURCES); its cases are
#     registered with CTest unless NO_DISCOVERY.
# flash_uefi_image(NAME SUBSYSTEM app|driver USES unit... SOURCES file...)
#     a UEFI image linked from the used units' UEFI objects, in the order
#     given (header-only units add none), and its own sources.

# "sim/uefi" -> unit_sim_uefi
function(flash_unit_target out unit)
  string(REPLACE "/" "_" name "${unit}")
  set(${out} unit_${name} PARENT_SCOPE)
endfunction()

function(_flash_current_unit out)
  file(RELATIVE_PATH unit ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(${out} ${unit} PARENT_SCOPE)
endfunction()

# Links TARGET to the libraries of the units in ARGN, with KIND
# (PRIVATE, PUBLIC or INTERFACE).
function(_flash_link_units target kind)
  foreach(unit ${ARGN})
    flash_unit_target(lib ${unit})
    if(NOT TARGET ${lib})
      message(FATAL_ERROR "${target} uses ${unit}, which declares no library (yet): "
                          "add_subdirectory order in the root CMakeLists.txt")
    endif()
    target_link_libraries(${target} ${kind} ${lib})
  endforeach()
endfunction()

function(flash_library)
  cmake_parse_arguments(ARG "UEFI" "" "SOURCES;USES;EXPORTS;LIBS" ${ARGN})
  _flash_current_unit(unit)
  flash_unit_target(lib ${unit})
  if(ARG_SOURCES)
    add_library(${lib} STATIC ${ARG_SOURCES})
    target_link_libraries(${lib} PUBLIC host_flags)
    _flash_link_units(${lib} PRIVATE ${ARG_USES})
    _flash_link_units(${lib} PUBLIC ${ARG_EXPORTS})
    target_link_libraries(${lib} PRIVATE ${ARG_LIBS})
  else()
    add_library(${lib} INTERFACE)
    target_link_libraries(${lib} INTERFACE host_flags ${ARG_LIBS})
    _flash_link_units(${lib} INTERFACE ${ARG_USES} ${ARG_EXPORTS})
  endif()
  if(ARG_UEFI)
    add_library(${lib}_uefi OBJECT ${ARG_SOURCES})
    target_link_libraries(${lib}_uefi PRIVATE uefi_flags)
  endif()
endfunction()

function(_flash_host_target target)
  cmake_parse_arguments(ARG "" "" "USES;LIBS" ${ARGN})
  target_link_libraries(${target} PRIVATE host_flags ${ARG_LIBS})
  _flash_link_units(${target} PRIVATE ${ARG_USES})
  target_compile_definitions(${target} PRIVATE
    FLASH_BUILD_DIR="${CMAKE_BINARY_DIR}" FLASH_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()

function(flash_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;USES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  _flash_host_target(${name} USES ${ARG_USES} LIBS ${ARG_LIBS})
endfunction()

# Every test may run the built images.
add_custom_target(flash_test_images)

function(flash_test name)
  cmake_parse_arguments(ARG "NO_DISCOVERY" "TIMEOUT" "SOURCES;USES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_SOURCES)
    set(ARG_SOURCES ${name}.cpp)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  _flash_host_target(${name} USES ${ARG_USES} LIBS GTest::gtest GTest::gtest_main ${ARG_LIBS})
  add_dependencies(${name} flash_test_images)
  if(NOT ARG_NO_DISCOVERY)
    set(labels)
    if(ARG_LABELS)
      set(labels LABELS ${ARG_LABELS})
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${labels})
  endif()
  # The fuzz entries: the same sources and units, built with their
  # LLVMFuzzerTestOneInput instead of their GoogleTest cases (scripts/fuzz.sh).
  if(FLASH_FUZZERS AND name MATCHES "_fuzz_test$")
    add_executable(${name}_fuzzer EXCLUDE_FROM_ALL ${ARG_SOURCES})
    _flash_host_target(${name}_fuzzer USES ${ARG_USES} LIBS ${ARG_LIBS})
    target_compile_definitions(${name}_fuzzer PRIVATE FLASH_LIBFUZZER)
    target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
  endif()
endfunction()

function(flash_uefi_image name)
  cmake_parse_arguments(ARG "" "SUBSYSTEM" "USES;SOURCES" ${ARGN})
  set(objects)
  foreach(unit ${ARG_USES})
    flash_unit_target(lib ${unit})
    if(TARGET ${lib}_uefi)
      list(APPEND objects $<TARGET_OBJECTS:${lib}_uefi>)
    elseif(NOT TARGET ${lib})
      message(FATAL_ERROR "${name} uses ${unit}, which declares no library (yet)")
    else()
      get_target_property(type ${lib} TYPE)
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        message(FATAL_ERROR "${name} uses ${unit}, which is not built for UEFI")
      endif()
    endif()
  endforeach()
  add_uefi_image(${name} SUBSYSTEM ${ARG_SUBSYSTEM} SOURCES ${ARG_SOURCES} OBJECTS ${objects})
  add_dependencies(flash_test_images ${name})
endfunction()
