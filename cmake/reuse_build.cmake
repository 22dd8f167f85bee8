# `pip install .` in a source tree that has a build tree already (scripts/setup.sh's build/):
# the module is built there, where the core is compiled, and the wheel takes that module, so
# the install costs one translation unit instead of the whole core again. Any doubt about the
# tree (another source, a Python it cannot build for, a failed build) falls back to building
# everything in pip's own tree. -C cmake.define.TAVRIN_REUSE_BUILD=OFF always does that.
#
# Sets TAVRIN_REUSED_MODULE to the module file when the build tree served.
function(tavrin_reuse_build)
  set(TAVRIN_REUSED_MODULE "" PARENT_SCOPE)
  set(dir "${TAVRIN_REUSE_BUILD}")
  if(NOT dir OR NOT EXISTS "${dir}/CMakeCache.txt" OR NOT SKBUILD_SOABI)
    return()
  endif()
  load_cache("${dir}" READ_WITH_PREFIX old_ CMAKE_HOME_DIRECTORY Python_EXECUTABLE
             TAVRIN_PYTHON)
  file(REAL_PATH "${old_CMAKE_HOME_DIRECTORY}" old_source)
  file(REAL_PATH "${PROJECT_SOURCE_DIR}" source)
  if(NOT old_source STREQUAL source)
    return()
  endif()
  # The same test the build tree will make: checked here first, so that a Python without its
  # headers never leaves that tree configured for it.
  find_package(Python 3.9 COMPONENTS Interpreter Development.Module)
  if(NOT Python_FOUND)
    return()
  endif()

  message(STATUS "Reusing the C++ build in ${dir}: only the Python module compiles there")
  set(python "-DPython_EXECUTABLE=${Python_EXECUTABLE}")
  if(old_Python_EXECUTABLE)
    # python and python3 of one venv are one interpreter: keep the tree's name for it, or its
    # own users would rebuild the module after every pip install.
    file(REAL_PATH "${old_Python_EXECUTABLE}" old_python)
    file(REAL_PATH "${Python_EXECUTABLE}" new_python)
    if(old_python STREQUAL new_python)
      set(python "-DPython_EXECUTABLE=${old_Python_EXECUTABLE}")
    endif()
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" "${dir}" -DTAVRIN_PYTHON=ON "${python}"
                  RESULT_VARIABLE configured OUTPUT_QUIET)
  if(configured EQUAL 0)
    execute_process(COMMAND "${CMAKE_COMMAND}" --build "${dir}" --target _tavrin
                    RESULT_VARIABLE built)
  endif()
  set(module "${dir}/python/tavrin/_tavrin.${SKBUILD_SOABI}${CMAKE_SHARED_MODULE_SUFFIX}")
  if(NOT configured EQUAL 0 OR NOT built EQUAL 0 OR NOT EXISTS "${module}")
    # Put the tree back as it was for its own users, then build here.
    set(restore "-DTAVRIN_PYTHON=${old_TAVRIN_PYTHON}")
    if(old_Python_EXECUTABLE)
      list(APPEND restore "-DPython_EXECUTABLE=${old_Python_EXECUTABLE}")
    endif()
    execute_process(COMMAND "${CMAKE_COMMAND}" "${dir}" ${restore} OUTPUT_QUIET ERROR_QUIET)
    message(STATUS "The build in ${dir} could not build the module: building everything here")
    return()
  endif()
  set(TAVRIN_REUSED_MODULE "${module}" PARENT_SCOPE)
endfunction()
