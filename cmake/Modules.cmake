# Each subsystem is a module: an object library compiled once, the same objects as an archive for
# the tests and programs that link it, and the modules it builds on declared by name. A module
# sees the headers of its own folders and of the modules it declares, nothing else, and its
# archive links only those: code that reaches past its declared modules fails to compile or to
# link. vdc_engine (static) and vdcSdk (libvdcSdk.so) are made from the objects of all modules.

set_property(GLOBAL PROPERTY VDC_MODULES "")

# vdc_module(<name> DIRS <folders...> [DEPENDS <modules...>] [LIBRARIES <libraries...>]
#            [INCLUDE_ROOT <folder>])
# Headers are included as "<folder>/<file>.h" from the module's include root. Without
# INCLUDE_ROOT the root is made in the build tree and holds only the module's own folders.
function(vdc_module name)
  cmake_parse_arguments(M "" "INCLUDE_ROOT" "DIRS;DEPENDS;LIBRARIES" ${ARGN})
  set(sources "")
  foreach(dir IN LISTS M_DIRS)
    file(GLOB dir_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp ${PROJECT_SOURCE_DIR}/${dir}/*.c)
    list(APPEND sources ${dir_sources})
  endforeach()
  if(NOT sources)
    return()
  endif()

  if(M_INCLUDE_ROOT)
    set(include_root ${PROJECT_SOURCE_DIR}/${M_INCLUDE_ROOT})
  else()
    set(include_root ${PROJECT_BINARY_DIR}/include/${name})
    foreach(dir IN LISTS M_DIRS)
      # A folder inside one already linked is reached through its parent's link.
      if(EXISTS ${include_root}/${dir} AND NOT IS_SYMLINK ${include_root}/${dir})
        continue()
      endif()
      get_filename_component(parent ${include_root}/${dir} DIRECTORY)
      file(MAKE_DIRECTORY ${parent})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${dir} ${include_root}/${dir} SYMBOLIC)
    endforeach()
  endif()

  foreach(dep IN LISTS M_DEPENDS)
    if(NOT TARGET ${dep}_a)
      message(FATAL_ERROR "module ${name} depends on ${dep}, which is not declared before it")
    endif()
  endforeach()

  add_library(${name} OBJECT ${sources})
  # Only the names the exported API marks leave the shared library.
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden
                                           VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name} PRIVATE ${include_root})
  target_link_libraries(${name} PRIVATE ${M_LIBRARIES})
  vdc_use_modules(${name} ${M_DEPENDS})

  # The archive hands on its own include root and the libraries its headers name; the archives
  # of the modules it builds on follow it onto the link line only.
  add_library(${name}_a STATIC $<TARGET_OBJECTS:${name}>)
  target_include_directories(${name}_a INTERFACE ${include_root})
  target_link_libraries(${name}_a INTERFACE ${M_LIBRARIES})
  foreach(dep IN LISTS M_DEPENDS)
    target_link_libraries(${name}_a INTERFACE $<LINK_ONLY:${dep}_a>)
  endforeach()

  set_property(GLOBAL APPEND PROPERTY VDC_MODULES ${name})
  set_property(GLOBAL APPEND PROPERTY VDC_MODULE_LIBRARIES ${M_LIBRARIES})
endfunction()

# vdc_use_modules(<target> <modules...>)
# The target sees the headers of exactly the modules named and links their archives (with what
# those build on).
function(vdc_use_modules target)
  foreach(m IN LISTS ARGN)
    if(NOT TARGET ${m}_a)
      message(FATAL_ERROR "${target} uses ${m}, which is not a module (or has no sources)")
    endif()
    target_link_libraries(${target} PRIVATE ${m}_a)
  endforeach()
endfunction()

function(vdc_engine_library)
  get_property(modules GLOBAL PROPERTY VDC_MODULES)
  get_property(libraries GLOBAL PROPERTY VDC_MODULE_LIBRARIES)
  list(REMOVE_DUPLICATES libraries)
  set(objects "")
  set(includes "")
  foreach(m IN LISTS modules)
    list(APPEND objects $<TARGET_OBJECTS:${m}>)
    list(APPEND includes $<TARGET_PROPERTY:${m}_a,INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
  if(NOT objects)
    return()
  endif()
  add_library(vdc_engine STATIC ${objects})
  target_include_directories(vdc_engine PUBLIC ${includes})
  target_link_libraries(vdc_engine PUBLIC ${libraries})

  add_library(vdcSdk SHARED ${objects})
  target_link_libraries(vdcSdk PRIVATE ${libraries})
  set(export_map ${PROJECT_SOURCE_DIR}/sdk/base/libvdcSdk.map)
  target_link_options(vdcSdk PRIVATE -Wl,--version-script=${export_map} -Wl,--no-undefined)
  set_target_properties(vdcSdk PROPERTIES LINK_DEPENDS ${export_map})
  # What a host includes: the exported API and the file helpers it may call.
  add_library(vdc_api_headers INTERFACE)
  target_include_directories(vdc_api_headers INTERFACE ${PROJECT_BINARY_DIR}/include/vdc_sdkbase
                                                       ${PROJECT_SOURCE_DIR}/src)
endfunction()

# vdc_test(<name> DIR <tests folder> MODULES <modules>)
# Links the archives of the modules given (and through them what they build on). Files below
# DIR/peer use real peer programs and form a second executable labelled "peer".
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

# The shared test support is compiled once for all test executables.
function(_vdc_test_common)
  if(TARGET vdc_test_support)
    return()
  endif()
  file(GLOB support CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp)
  add_library(vdc_test_support STATIC ${support})
  target_link_libraries(vdc_test_support PUBLIC GTest::gtest PRIVATE vdc_core_a)
  _vdc_test_settings(vdc_test_support)
endfunction()

function(_vdc_test_settings target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${target} PRIVATE
    VDC_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VDC_BINARY_DIR="${PROJECT_BINARY_DIR}")
endfunction()

function(_vdc_test_executable name archives dir label)
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  _vdc_test_common()
  add_executable(${name} ${sources})
  # Most of a test source's compile time goes to what every test source shares (GoogleTest's
  # templates, the code under test's inline functions): compiled in batches, each is done once a
  # batch. File-local names must therefore be unique within a test folder.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${VDC_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE 16)
  # A fixture in a source's anonymous namespace is right; joined into a batch, the source looks
  # like a header to the compiler, which warns about it.
  if(VDC_UNITY_BUILD)
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  target_link_libraries(${name} PRIVATE ${archives} vdc_test_support GTest::gtest GTest::gtest_main)
  _vdc_test_settings(${name})
  vdc_test_suites(${name} LABEL ${label} TIMEOUT 300)
  set_property(GLOBAL APPEND PROPERTY VDC_TEST_PROGRAMS ${name})
endfunction()

# vdc_test_sources_alone()
# Called once every test program has its sources. A source compiled in a batch sees what the
# sources before it declared and included, so it may not compile alone. The target
# test_sources_alone checks each batched source alone, as its program would compile it, without
# generating code (cmake/compile-alone): a fraction of what compiling them costs.
function(vdc_test_sources_alone)
  add_custom_target(test_sources_alone)
  if(NOT VDC_UNITY_BUILD)
    return()
  endif()
  get_property(programs GLOBAL PROPERTY VDC_TEST_PROGRAMS)
  # A helper several programs compile is checked in the first: the include folders a program sees
  # do not change with batching, so its own build already checks what the others see.
  set(checked "")
  foreach(program IN LISTS programs)
    get_target_property(batched ${program} UNITY_BUILD)
    if(NOT batched)
      continue()
    endif()
    get_target_property(sources ${program} SOURCES)
    set(alone "")
    foreach(source IN LISTS sources)
      get_source_file_property(skipped ${source} SKIP_UNITY_BUILD_INCLUSION)
      if(NOT source MATCHES "\\.cpp$" OR skipped OR source IN_LIST checked)
        continue()
      endif()
      list(APPEND alone ${source})
      list(APPEND checked ${source})
    endforeach()
    if(NOT alone)
      continue()
    endif()
    add_library(${program}_alone OBJECT EXCLUDE_FROM_ALL ${alone})
    get_target_property(libraries ${program} LINK_LIBRARIES)
    target_link_libraries(${program}_alone PRIVATE ${libraries})
    _vdc_test_settings(${program}_alone)
    # Only the headers are needed, not the archives built first.
    set_target_properties(${program}_alone PROPERTIES UNITY_BUILD OFF OPTIMIZE_DEPENDENCIES ON
                          CXX_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/compile-alone)
    add_dependencies(test_sources_alone ${program}_alone)
  endforeach()
endfunction()
