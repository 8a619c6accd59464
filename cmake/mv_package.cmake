set(MV_FUZZ_RUNS 20000 CACHE STRING "Inputs each fuzz target runs as a test (more for a longer search)")

# mv_package([NAME name] [DEPS pkg...] [LIBS mv3p::lib...] [TEST_LIBS ...] [TEST_DATA])
#
# Declares the package of the calling folder: one static library made of the
# folder's *.cpp files, and one test executable made of its *_test.cpp files
# (registered with CTest). Files named *_fuzz.cpp are fuzz targets: each one is
# built with the fuzz driver and run briefly as a test, on MV_FUZZ_RUNS inputs
# (random ones, and mutants of the seeds the target names with MV_FUZZ_SEEDS of
# base/fuzz_seeds.h); a real libFuzzer binary with -DMV_FUZZ=ON under clang.
# Files named *_main.cpp are left to the folder.
#
# The default name is the folder's path below src/ with "/" replaced by "_",
# for example src/pkg/log -> pkg_log. DEPS name other packages that way.
function(mv_package)
  cmake_parse_arguments(P "" "NAME" "DEPS;LIBS;TEST_LIBS" ${ARGN})
  if(NOT P_NAME)
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}")
    string(REPLACE "/" "_" P_NAME "${rel}")
  endif()

  file(GLOB all_cpp CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(lib_srcs)
  set(test_srcs)
  set(fuzz_srcs)
  foreach(f IN LISTS all_cpp)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND test_srcs "${f}")
    elseif(f MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz_srcs "${f}")
    elseif(f MATCHES "_main\\.cpp$")
    else()
      list(APPEND lib_srcs "${f}")
    endif()
  endforeach()

  if(lib_srcs)
    add_library(${P_NAME} STATIC ${lib_srcs})
    target_include_directories(${P_NAME} PUBLIC "${CMAKE_SOURCE_DIR}/src")
    target_link_libraries(${P_NAME} PUBLIC ${P_DEPS} ${P_LIBS} mv3p::threads)
  else()
    add_library(${P_NAME} INTERFACE)
    target_include_directories(${P_NAME} INTERFACE "${CMAKE_SOURCE_DIR}/src")
    target_link_libraries(${P_NAME} INTERFACE ${P_DEPS} ${P_LIBS} mv3p::threads)
  endif()

  if(test_srcs)
    add_executable(${P_NAME}_test ${test_srcs})
    target_link_libraries(${P_NAME}_test PRIVATE ${P_NAME} ${P_TEST_LIBS} mv3p::gtest GTest::gmock_main
                          mv_sanitizer_defaults)
    target_compile_definitions(${P_NAME}_test PRIVATE
      MV_LOGHUB_DIR="${MV_LOGHUB_DIR}"
      MV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      MV_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
      MV_NODE_PEERS_DIR="${MV_NODE_PEERS_DIR}"
      MV_NODE_PROGRAM="${MV_NODE_PROGRAM}"
      MV_MOTO_SERVER="${MV_MOTO_SERVER}"
      MV_INFLUXD="${MV_INFLUXD}")
    add_test(NAME ${P_NAME} COMMAND ${P_NAME}_test)
    # No test may ask a cloud instance's metadata service for credentials.
    set_tests_properties(${P_NAME} PROPERTIES TIMEOUT 600 ENVIRONMENT "AWS_EC2_METADATA_DISABLED=true")
  endif()

  foreach(f IN LISTS fuzz_srcs)
    get_filename_component(stem "${f}" NAME_WE)
    set(target ${P_NAME}_${stem})
    add_executable(${target} "${f}")
    target_link_libraries(${target} PRIVATE ${P_NAME} ${P_TEST_LIBS} mv_sanitizer_defaults)
    if(MV_FUZZ)
      target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
      target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    else()
      target_sources(${target} PRIVATE "${CMAKE_SOURCE_DIR}/cmake/fuzz_driver.cpp")
      add_test(NAME ${target} COMMAND ${target} ${MV_FUZZ_RUNS})
      set_tests_properties(${target} PROPERTIES TIMEOUT 600)
    endif()
  endforeach()

  set(MV_PACKAGE_NAME ${P_NAME} PARENT_SCOPE)
endfunction()

# mv_bench(NAME SOURCES... DEPS pkg...): a Google Benchmark program, or any
# program under bench/ (MAIN marks one with its own main function).
function(mv_bench name)
  cmake_parse_arguments(B "MAIN" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} mv3p::benchmark)
  if(NOT B_MAIN)
    target_link_libraries(${name} PRIVATE benchmark::benchmark_main)
  endif()
  target_compile_definitions(${name} PRIVATE MV_LOGHUB_DIR="${MV_LOGHUB_DIR}")
  # Helpers shared by the benchmarks (loghub_lines.h).
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
endfunction()
