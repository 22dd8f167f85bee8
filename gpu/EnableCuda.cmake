# Decides whether this build has the CUDA engine (TAVRIN_CUDA = AUTO, ON or OFF). Included
# from the top directory because the language must be enabled where every target that links
# device code can see it.
set(TAVRIN_HAVE_CUDA OFF)
# Another toolkit than the one in /usr/local/cuda (an older CUDA reaches older drivers: 12.x
# runs on 525 and newer, 13.x needs 580): its root, holding bin/nvcc. CMake's own
# CMAKE_CUDA_COMPILER and CUDAToolkit_ROOT work as well.
set(TAVRIN_CUDA_ROOT "" CACHE PATH "CUDA toolkit to build the device code with")
if(NOT TAVRIN_CUDA STREQUAL "OFF")
  if(TAVRIN_CUDA_ROOT AND NOT CMAKE_CUDA_COMPILER)
    set(CMAKE_CUDA_COMPILER ${TAVRIN_CUDA_ROOT}/bin/nvcc CACHE FILEPATH "CUDA compiler")
    set(CUDAToolkit_ROOT ${TAVRIN_CUDA_ROOT})
  endif()
  # nvcc usually lives outside PATH.
  if(NOT CMAKE_CUDA_COMPILER AND NOT DEFINED ENV{CUDACXX} AND EXISTS /usr/local/cuda/bin/nvcc)
    set(CMAKE_CUDA_COMPILER /usr/local/cuda/bin/nvcc CACHE FILEPATH "CUDA compiler")
  endif()
  include(CheckLanguage)
  check_language(CUDA)
  if(CMAKE_CUDA_COMPILER)
    if(NOT DEFINED CMAKE_CUDA_ARCHITECTURES)
      # Turing and later, as far as this toolkit goes: real code for each, and PTX for the
      # oldest and the newest, so that a GPU with none of these images (a later one, or another
      # major version such as 11.x) still gets code: the driver compiles the PTX for it.
      execute_process(COMMAND ${CMAKE_CUDA_COMPILER} --list-gpu-code
                      OUTPUT_VARIABLE _tavrin_codes ERROR_QUIET)
      set(_tavrin_archs "")
      foreach(_arch 75 80 86 89 90 100 120)
        if(_tavrin_codes MATCHES "sm_${_arch}\n")
          list(APPEND _tavrin_archs ${_arch})
        endif()
      endforeach()
      if(NOT _tavrin_archs)
        set(_tavrin_archs 75)
      endif()
      list(POP_FRONT _tavrin_archs _tavrin_oldest)
      if(_tavrin_archs)
        list(POP_BACK _tavrin_archs _tavrin_newest)
        list(TRANSFORM _tavrin_archs APPEND "-real")
        list(PREPEND _tavrin_archs ${_tavrin_oldest})
        list(APPEND _tavrin_archs ${_tavrin_newest})
      else()
        set(_tavrin_archs ${_tavrin_oldest})
      endif()
      set(CMAKE_CUDA_ARCHITECTURES ${_tavrin_archs} CACHE STRING "CUDA architectures")
    endif()
    # Static runtime: the program starts where no CUDA libraries are installed.
    set(CMAKE_CUDA_RUNTIME_LIBRARY Static)
    enable_language(CUDA)
    set(TAVRIN_HAVE_CUDA ON)
    message(STATUS "CUDA engine: on (${CMAKE_CUDA_COMPILER_VERSION}, architectures ${CMAKE_CUDA_ARCHITECTURES})")
  elseif(TAVRIN_CUDA STREQUAL "ON")
    message(FATAL_ERROR "TAVRIN_CUDA=ON but no CUDA compiler (nvcc) was found; "
                        "put nvcc on PATH or set CMAKE_CUDA_COMPILER")
  else()
    message(STATUS "CUDA engine: off (no nvcc found)")
  endif()
else()
  message(STATUS "CUDA engine: off (TAVRIN_CUDA=OFF)")
endif()
