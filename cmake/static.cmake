# Statically linked executables (the release executable is one; see src/main).
#
#   qvn_link_static(TARGET)
#     Links the executable TARGET statically. CMake computes the same link as for a dynamic
#     executable (targets, imported libraries, order); cmake/static-link then puts each
#     shared library's static archive in its place and links with -static. A new
#     dependency therefore comes along unchanged as long as its -dev package ships the .a
#     beside the .so; what an archive needs without declaring it is listed below.
#
#   qvn_static_twin(TARGET NAME DIRECTORY)
#     NAME: a statically linked copy of the executable TARGET, from TARGET's own object
#     files, link libraries and link options (nothing is compiled twice), written to
#     DIRECTORY under TARGET's file name.
#
# QVN_STATIC=OFF leaves the static executables out (e.g. on a machine without the static
# archives that scripts/setup installs).
option(QVN_STATIC "Build the statically linked executables" ON)

if(QVN_STATIC)
  # libpgcommon.a and libpgport.a come with postgresql-server-dev-<major>, in PostgreSQL's
  # own library folder; libunistring.a with libunistring-dev.
  find_program(QVN_PG_CONFIG pg_config)
  set(pg_libdir)
  if(QVN_PG_CONFIG)
    execute_process(COMMAND ${QVN_PG_CONFIG} --pkglibdir OUTPUT_VARIABLE pg_libdir
      OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  set(QVN_STATIC_LIBS)
  # What the archives need beyond what the link line names (the shared libraries record it
  # themselves): libpq.a -> libpgcommon, libpgport, OpenSSL (and the GSSAPI/LDAP stand-ins
  # of lib/pq_static, linked by qvn_link_static); libbrotlienc.a / libbrotlidec.a ->
  # libbrotlicommon; libidn2.a -> libunistring.
  foreach(name pgcommon pgport ssl crypto brotlicommon unistring)
    find_library(QVN_STATIC_${name} NAMES lib${name}.a HINTS ${pg_libdir} NO_CACHE)
    if(NOT QVN_STATIC_${name})
      message(FATAL_ERROR "lib${name}.a not found: run scripts/setup (it installs "
        "postgresql-server-dev-15 and libunistring-dev), or configure with -DQVN_STATIC=OFF")
    endif()
    list(APPEND QVN_STATIC_LIBS ${QVN_STATIC_${name}})
  endforeach()
  list(APPEND QVN_STATIC_LIBS -lm)
  list(JOIN QVN_STATIC_LIBS " " QVN_STATIC_LIBS)
  set(QVN_STATIC_LAUNCHER "${CMAKE_SOURCE_DIR}/cmake/static-link ${QVN_STATIC_LIBS} --")
endif()

function(qvn_link_static target)
  target_link_libraries(${target} PRIVATE lib_pq_static)
  set_target_properties(${target} PROPERTIES RULE_LAUNCH_LINK "${QVN_STATIC_LAUNCHER}")
endfunction()

function(qvn_static_twin target name directory)
  add_executable(${name} $<TARGET_OBJECTS:${target}>)
  target_link_libraries(${name} PRIVATE $<TARGET_PROPERTY:${target},LINK_LIBRARIES>)
  target_link_options(${name} PRIVATE $<TARGET_PROPERTY:${target},LINK_OPTIONS>)
  set_target_properties(${name} PROPERTIES
    OUTPUT_NAME $<TARGET_FILE_BASE_NAME:${target}>
    RUNTIME_OUTPUT_DIRECTORY ${directory})
  qvn_link_static(${name})
endfunction()
