# Subsystem folders become object libraries so that each test executable compiles and links
# only the subsystems it exercises; the static library vdc_engine and the shared library
# vdcSdk are made from all of them.

set_property(GLOBAL PROPERTY VDC_MODULES "")

function(vdc_module name)
  set(sources "")
  foreach(dir IN LISTS ARGN)
    file(GLOB dir_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp ${PROJECT_SOURCE_DIR}/${dir}/*.c)
    list(APPEND sources ${dir_sources})
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_library(${name} OBJECT ${sources})
  target_link_libraries(${name} PUBLIC vdc_deps)
  # The same objects as an archive, so that a test links only what it uses.
  add_library(${name}_a STATIC $<TARGET_OBJECTS:${name}>)
  target_link_libraries(${name}_a PUBLIC vdc_deps)
  set_property(GLOBAL APPEND PROPERTY VDC_MODULES ${name})
endfunction()

function(vdc_engine_library)
  get_property(modules GLOBAL PROPERTY VDC_MODULES)
  set(objects "")
  foreach(m IN LISTS modules)
    list(APPEND objects $<TARGET_OBJECTS:${m}>)
  endforeach()
  if(NOT objects)
    return()
  endif()
  add_library(vdc_engine STATIC ${objects})
  target_link_libraries(vdc_engine PUBLIC vdc_deps)
  add_library(vdcSdk SHARED ${objects})
  target_link_libraries(vdcSdk PRIVATE vdc_deps)
endfunction()

# vdc_test(<name> DIR <tests folder> MODULES <object libraries>)
# Files below DIR/peer use real peer programs and form a second executable labelled "peer".
function(vdc_test name)
  cmake_parse_arguments(T "" "DIR" "MODULES" ${ARGN})
  set(archives "")
  foreach(m IN LISTS T_MODULES)
    if(TARGET ${m}_a)
      list(APPEND archives ${m}_a)
    endif()
  endforeach()
  _vdc_test_executable(${name} "${archives}" ${T_DIR} unit)
  _vdc_test_executable(${name}_peer "${archives}" ${T_DIR}/peer peer)
endfunction()

function(_vdc_test_executable name archives dir label)
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  file(GLOB support CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp)
  add_executable(${name} ${sources} ${support})
  list(JOIN archives "," archive_list)
  if(archives)
    # The subsystems call each other in both directions; rescan the archives until all resolve.
    target_link_libraries(${name} PRIVATE "$<LINK_GROUP:RESCAN,${archive_list}>")
  endif()
  target_link_libraries(${name} PRIVATE vdc_deps GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    VDC_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VDC_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${label} TIMEOUT 300)
endfunction()
