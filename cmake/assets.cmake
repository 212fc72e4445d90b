# Embedding a folder of files (the control panel's page) into a program.
#
# velk_embed_assets(<lib> DIR <folder> NAMESPACE <ns> FUNCTION <name>
#                   [DEPENDS <targets>...])
#   Declares the static library <lib> that defines
#   `const gui::assets::Table& <ns>::<name>()` holding every file under
#   <folder> (path relative to it, MIME type, bytes). The folder is read at
#   build time, after the DEPENDS targets ran, so files that a build step
#   makes are embedded; a missing folder gives an empty table.
#
# velk_frontend_build(<target>)
#   Declares <target>, which builds frontend/ into frontend/dist when
#   frontend/package.json exists: `npm ci` when node_modules is missing or
#   older than package-lock.json, then `npm run build`. Without the page it
#   does nothing.
set(VELK_ASSETS_GEN ${CMAKE_CURRENT_LIST_DIR}/embed_assets_gen.cmake)
set(VELK_FRONTEND_GEN ${CMAKE_CURRENT_LIST_DIR}/frontend_build.cmake)

function(velk_embed_assets LIB)
  cmake_parse_arguments(A "" "DIR;NAMESPACE;FUNCTION" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${LIB}.cc)
  # Runs at every build: the folder's file list is only known then. The
  # generator rewrites the source only when a file or its content changed.
  add_custom_target(${LIB}_gen
    BYPRODUCTS ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${A_DIR} -DOUT=${out} -DNAMESPACE=${A_NAMESPACE}
      -DFUNCTION=${A_FUNCTION} -P ${VELK_ASSETS_GEN}
    COMMENT "Embedding ${A_DIR}"
    VERBATIM)
  if(A_DEPENDS)
    add_dependencies(${LIB}_gen ${A_DEPENDS})
  endif()
  add_library(${LIB} STATIC ${out})
  add_dependencies(${LIB} ${LIB}_gen)
  target_include_directories(${LIB} PRIVATE ${CMAKE_SOURCE_DIR}/cmd/velksd-gui ${CMAKE_SOURCE_DIR}/internal)
  target_link_libraries(${LIB} PUBLIC velk_base)
  target_compile_options(${LIB} PRIVATE ${VELK_WARNINGS})
endfunction()

function(velk_frontend_build TARGET)
  set(fe ${CMAKE_SOURCE_DIR}/frontend)
  # Globbed so that a checkout which gains frontend/ reconfigures by itself.
  file(GLOB present CONFIGURE_DEPENDS ${fe}/package.json)
  if(NOT present)
    add_custom_target(${TARGET})
    return()
  endif()
  find_program(VELK_NPM npm)
  if(NOT VELK_NPM)
    message(FATAL_ERROR "frontend/ needs npm to build: run scripts/install-deps")
  endif()
  # What the page is built from; node_modules and dist stay out.
  file(GLOB top CONFIGURE_DEPENDS ${fe}/index.html ${fe}/*.json ${fe}/*.js ${fe}/*.mjs ${fe}/*.cjs ${fe}/*.ts)
  file(GLOB_RECURSE tree CONFIGURE_DEPENDS ${fe}/src/* ${fe}/public/*)
  set(inputs ${top} ${tree})
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${TARGET}.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DFRONTEND=${fe} -DNPM=${VELK_NPM} -P ${VELK_FRONTEND_GEN}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${inputs} ${VELK_FRONTEND_GEN}
    COMMENT "Building the page in frontend/"
    USES_TERMINAL
    VERBATIM)
  add_custom_target(${TARGET} DEPENDS ${stamp})
endfunction()
