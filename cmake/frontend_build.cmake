# cmake -DFRONTEND=<folder> -DNPM=<npm> -P frontend_build.cmake
# Installs the page's packages when needed and builds it into dist/.
if(NOT EXISTS ${FRONTEND}/node_modules OR ${FRONTEND}/package-lock.json IS_NEWER_THAN ${FRONTEND}/node_modules)
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${FRONTEND} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci in ${FRONTEND} failed: ${rc}")
  endif()
  # npm ci may leave the folder's own time older than the lock file it read.
  file(TOUCH_NOCREATE ${FRONTEND}/node_modules)
endif()
execute_process(COMMAND ${NPM} run build WORKING_DIRECTORY ${FRONTEND} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm run build in ${FRONTEND} failed: ${rc}")
endif()
