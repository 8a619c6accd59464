# Third-party libraries, all from Debian packages (scripts/install-deps).
# Each is exposed as an imported target named mv3p::<name> so packages can
# list them in LIBS without caring how they were found.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(RDKAFKA REQUIRED IMPORTED_TARGET rdkafka)

function(mv_alias name)
  add_library(mv3p::${name} INTERFACE IMPORTED GLOBAL)
  target_link_libraries(mv3p::${name} INTERFACE ${ARGN})
endfunction()

# Every shared library costs each start of a program: the dynamic loader maps it, relocates it and
# searches it for the symbols of all the others. The libraries that only this project loads are
# therefore linked from the static archives Debian ships with their -dev packages: RE2, yaml-cpp,
# librdkafka and gperftools. The ones the other shared libraries need as well (OpenSSL, zlib, the
# C++ runtime) stay shared, so that the process holds one copy of each. A library whose archive or
# whose own dependencies are missing stays shared. Sanitized builds keep them all shared.
if(MV_SANITIZE)
  set(mv_static_default OFF)
else()
  set(mv_static_default ON)
endif()
option(MV_STATIC_LIBS "Link RE2, yaml-cpp, librdkafka and gperftools from their static archives"
       ${mv_static_default})

# mv_static_archive(VAR archive-file-name): VAR names an imported static library of the archive,
# or is empty when static linking is off or the archive is missing.
function(mv_static_archive var file)
  set(${var} "" PARENT_SCOPE)
  if(NOT MV_STATIC_LIBS)
    return()
  endif()
  string(MAKE_C_IDENTIFIER "${file}" id)
  find_library(MV_ARCHIVE_${id} NAMES ${file})
  if(MV_ARCHIVE_${id})
    add_library(mv3p_archive_${id} STATIC IMPORTED GLOBAL)
    set_target_properties(mv3p_archive_${id} PROPERTIES IMPORTED_LOCATION "${MV_ARCHIVE_${id}}")
    set(${var} mv3p_archive_${id} PARENT_SCOPE)
  endif()
endfunction()

mv_alias(threads Threads::Threads)
mv_alias(ssl OpenSSL::SSL OpenSSL::Crypto)
mv_alias(zlib ZLIB::ZLIB)
mv_alias(curl CURL::libcurl)
mv_alias(json nlohmann_json::nlohmann_json)

mv_static_archive(mv_yaml_archive libyaml-cpp.a)
if(mv_yaml_archive)
  mv_alias(yaml ${mv_yaml_archive})
  get_target_property(mv_yaml_includes yaml-cpp INTERFACE_INCLUDE_DIRECTORIES)
  if(mv_yaml_includes)
    target_include_directories(mv3p::yaml SYSTEM INTERFACE ${mv_yaml_includes})
  endif()
else()
  mv_alias(yaml yaml-cpp)
endif()

mv_static_archive(mv_re2_archive libre2.a)
if(mv_re2_archive)
  mv_alias(re2 ${mv_re2_archive} Threads::Threads)
  if(RE2_INCLUDE_DIRS)
    target_include_directories(mv3p::re2 SYSTEM INTERFACE ${RE2_INCLUDE_DIRS})
  endif()
else()
  mv_alias(re2 PkgConfig::RE2)
endif()

mv_alias(httplib PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
target_compile_definitions(mv3p::httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)

# librdkafka's archive needs the compression and SASL libraries that its shared library loads;
# Debian installs them without their -dev link names, so they are also looked for by run-time name.
mv_static_archive(mv_rdkafka_archive librdkafka.a)
set(mv_rdkafka_deps)
foreach(dep lz4:liblz4.so.1 zstd:libzstd.so.1 sasl2:libsasl2.so.2)
  string(REPLACE ":" ";" names "${dep}")
  list(GET names 0 dep_name)
  find_library(MV_RDKAFKA_DEP_${dep_name} NAMES ${names})
  if(NOT MV_RDKAFKA_DEP_${dep_name})
    set(mv_rdkafka_archive "")
  endif()
  list(APPEND mv_rdkafka_deps ${MV_RDKAFKA_DEP_${dep_name}})
endforeach()
if(mv_rdkafka_archive)
  mv_alias(rdkafka ${mv_rdkafka_archive} ${mv_rdkafka_deps} OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
           ${CMAKE_DL_LIBS} Threads::Threads m rt)
  if(RDKAFKA_INCLUDE_DIRS)
    target_include_directories(mv3p::rdkafka SYSTEM INTERFACE ${RDKAFKA_INCLUDE_DIRS})
  endif()
else()
  mv_alias(rdkafka PkgConfig::RDKAFKA)
endif()

mv_alias(gtest GTest::gmock GTest::gtest)
mv_alias(benchmark benchmark::benchmark)
# asio is header-only; it only needs threads.
mv_alias(asio Threads::Threads)
target_compile_definitions(mv3p::asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)

# The CPU profiler works beside the sanitizers; tcmalloc replaces malloc and does not, so a
# sanitized build leaves it out (mv3p::tcmalloc is then empty and MV_HAVE_TCMALLOC undefined).
# Both archives of gperftools need the libunwind their shared libraries load (libunwind8, found by
# its run-time name: the link name may belong to another unwinder).
find_library(MV_PROFILER_LIB profiler REQUIRED)
find_library(MV_TCMALLOC_LIB tcmalloc REQUIRED)
find_library(MV_UNWIND_LIB NAMES libunwind.so.8)
mv_static_archive(mv_profiler_archive libprofiler.a)
mv_static_archive(mv_tcmalloc_archive libtcmalloc.a)
if(NOT MV_UNWIND_LIB)
  set(mv_profiler_archive "")
  set(mv_tcmalloc_archive "")
endif()
if(mv_profiler_archive)
  mv_alias(gperftools ${mv_profiler_archive} ${MV_UNWIND_LIB} Threads::Threads)
else()
  mv_alias(gperftools ${MV_PROFILER_LIB})
endif()
set(MV_TCMALLOC_STATIC FALSE)
if(MV_SANITIZE)
  add_library(mv3p::tcmalloc INTERFACE IMPORTED GLOBAL)
else()
  if(mv_tcmalloc_archive)
    set(MV_TCMALLOC_STATIC TRUE)
    # All of the archive, as the shared library holds it: its heap checker and heap profiler start
    # from the environment (HEAPCHECK, HEAPPROFILE) without the program calling them. The objects
    # it has in common with the profiler's archive are then taken from it alone.
    mv_alias(tcmalloc "$<LINK_LIBRARY:WHOLE_ARCHIVE,${mv_tcmalloc_archive}>" ${MV_UNWIND_LIB}
             Threads::Threads)
  else()
    mv_alias(tcmalloc ${MV_TCMALLOC_LIB})
  endif()
  target_compile_definitions(mv3p::tcmalloc INTERFACE MV_HAVE_TCMALLOC)
endif()
find_library(MV_PROTON_CPP_LIB qpid-proton-cpp)
if(MV_PROTON_CPP_LIB)
  mv_alias(proton ${MV_PROTON_CPP_LIB})
endif()

# The shared libraries most symbols of the others bind to, as files, in the order that ends the
# dynamic loader's searches soonest (src/cmd/morvantis names them first): OpenSSL's crypto library
# (about 4,000 bindings at each start, most of them its own), the C++ and C run-times (about 1,900
# and 1,200), then OpenSSL's TLS library, the maths library and the compiler's run-time. A
# run-time the compiler cannot locate as a file is left out. Only with gperftools from its archives:
# shared, tcmalloc must come before the C library (its malloc wins only so) and the profiler before
# tcmalloc (they define some of the same functions), and the list stays empty.
set(MV_LOADER_FIRST_LIBS)
set(mv_loader_first crypto libstdc++.so.6 libc.so.6 ssl libm.so.6 libgcc_s.so.1)
if(NOT MV_TCMALLOC_STATIC OR NOT mv_profiler_archive)
  set(mv_loader_first)
endif()
foreach(lib ${mv_loader_first})
  if(lib STREQUAL "crypto")
    list(APPEND MV_LOADER_FIRST_LIBS ${OPENSSL_CRYPTO_LIBRARY})
  elseif(lib STREQUAL "ssl")
    list(APPEND MV_LOADER_FIRST_LIBS ${OPENSSL_SSL_LIBRARY})
  else()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${lib}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(IS_ABSOLUTE "${path}" AND EXISTS "${path}")
      get_filename_component(path "${path}" REALPATH)
      list(APPEND MV_LOADER_FIRST_LIBS "${path}")
    endif()
  endif()
endforeach()
