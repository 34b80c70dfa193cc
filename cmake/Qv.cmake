# Declarative helpers: every folder's CMakeLists.txt is a few calls of these.

# qv_library(name SOURCES ... [DEPS ...] [INCLUDES ...])
# A static, position-independent library: the engine pieces that every front
# end links into its own image.
function(qv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;INCLUDES" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${A_INCLUDES})
  if(A_DEPS)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  endif()
endfunction()

# qv_shared(name SOURCES ... [DEPS ...] [OUTPUT_NAME n] [EXPORTS_ONLY] [HOST_SYMBOLS])
# A deliverable shared library in build/lib/. Symbols are hidden unless the
# source marks them for export. HOST_SYMBOLS: a plug-in that uses symbols of
# the server that loads it (such as a function table the server exports); they
# are left undefined at link time and bound when the server loads it.
function(qv_shared name)
  cmake_parse_arguments(A "HOST_SYMBOLS" "OUTPUT_NAME;PREFIX" "SOURCES;DEPS" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  set_target_properties(${name} PROPERTIES
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(A_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
  # PREFIX "" arrives as a keyword without a value.
  if(DEFINED A_PREFIX OR "PREFIX" IN_LIST A_KEYWORDS_MISSING_VALUES)
    set_target_properties(${name} PROPERTIES PREFIX "${A_PREFIX}")
  endif()
  if(A_DEPS)
    target_link_libraries(${name} PRIVATE ${A_DEPS})
  endif()
  # Every symbol resolved at link time, except in the sanitizer trees, where
  # the sanitizer runtime comes from the loading program.
  if(NOT QV_SANITIZE AND NOT QV_TSAN AND NOT A_HOST_SYMBOLS)
    target_link_options(${name} PRIVATE -Wl,--no-undefined -Wl,-z,defs)
  endif()
endfunction()

# qv_server_module(name SOURCES ... [DEPS ...] [INCLUDES ...] [DEFINES ...])
# A module a web server loads (dlopen): build/lib/<name>.so, no "lib" prefix,
# exporting only what its source marks. The linked engine's symbols stay
# inside the image (--exclude-libs), so two modules never share them and
# nothing pins the image: the server really unloads it at a restart. The
# server's functions stay undefined and bind when the server loads it.
function(qv_server_module name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;INCLUDES;DEFINES" ${ARGN})
  add_library(${name} MODULE ${A_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(A_INCLUDES)
    target_include_directories(${name} SYSTEM PRIVATE ${A_INCLUDES})
  endif()
  if(A_DEFINES)
    target_compile_definitions(${name} PRIVATE ${A_DEFINES})
  endif()
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL)
endfunction()

# qv_program(name SOURCES ... [DEPS ...] [DIR subdir])
# A program in build/bin/ (or build/bin/<subdir>/).
function(qv_program name)
  cmake_parse_arguments(A "" "DIR;OUTPUT_NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  if(A_DEPS)
    target_link_libraries(${name} PRIVATE ${A_DEPS})
  endif()
  if(A_DIR)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/${A_DIR})
  endif()
  if(A_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
endfunction()

# The test programs labelled tsan: all that the ThreadSanitizer tree builds.
add_custom_target(qv_tsan_tests)

# qv_test(name SOURCES ... [DEPS ...] LABELS ... [ENVIRONMENT ...] [TIMEOUT s] [SERIAL])
# A GoogleTest program; each test case becomes a CTest test with the labels.
# qv_test_main gives every test process its own temporary agent home.
function(qv_test name)
  cmake_parse_arguments(A "SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} qv_test_main GTest::gtest GTest::gmock)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if("tsan" IN_LIST A_LABELS)
    add_dependencies(qv_tsan_tests ${name})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    TEST_LIST ${name}_TESTS PROPERTIES ${props})
  # gtest_discover_tests flattens list-valued properties, so labels and
  # environment are set on the discovered tests by a file of our own that
  # CTest reads right after the discovery file.
  set(extra "${CMAKE_CURRENT_BINARY_DIR}/${name}_props.cmake")
  set(body "foreach(t IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES LABELS [==[${A_LABELS}]==])\n")
  if(A_ENVIRONMENT)
    string(APPEND body "  set_tests_properties(\"\${t}\" PROPERTIES ENVIRONMENT [==[${A_ENVIRONMENT}]==])\n")
  endif()
  string(APPEND body "endforeach()\n")
  file(GENERATE OUTPUT "${extra}" CONTENT "${body}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${extra}")
endfunction()

# qv_fuzz(name SOURCES ... [DEPS ...] CORPUS dir [SECONDS n] [LABELS ...])
# A libFuzzer target, built only in the sanitizer tree, and a CTest test that
# runs it for a bounded time from a copy of its checked-in seed corpus and
# fails on any finding.
function(qv_fuzz name)
  cmake_parse_arguments(A "" "CORPUS;SECONDS" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT QV_SANITIZE)
    return()
  endif()
  if(NOT A_SECONDS)
    set(A_SECONDS 20)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_test(NAME fuzz.${name}
    COMMAND ${CMAKE_SOURCE_DIR}/fuzz/run-fuzzer $<TARGET_FILE:${name}> ${A_CORPUS} ${A_SECONDS})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS "fuzz;${A_LABELS}" TIMEOUT 300)
endfunction()

include(GoogleTest)
