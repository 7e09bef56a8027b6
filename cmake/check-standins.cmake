# Run at build time, before the program is linked against Debian's static
# CFITSIO and libhdf5: every function the archives call must come from the
# archives themselves, from the C, maths and zlib libraries the program
# links anyway, or from src/writers/standins.cpp. A newer Debian archive
# that calls one more function of a library left out would otherwise fail
# the link deep in a list of undefined references, or not at all until a
# conversion reached it; here the build stops with the names.
#
# Expects NM, ARCHIVES (;-separated), STANDINS (the stand-ins' object),
# SYSTEM_LIBRARIES (;-separated shared libraries) and STAMP.

function(symbols out)
  set(all "")
  foreach(file ${ARGN})
    execute_process(COMMAND ${NM} ${NM_FLAGS} ${file} OUTPUT_VARIABLE listing ERROR_QUIET
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "Cannot list the symbols of ${file} with ${NM}")
    endif()
    string(REGEX MATCHALL "[^\n]+" lines "${listing}")
    foreach(line ${lines})
      # "ADDRESS TYPE NAME" for definitions, "TYPE NAME" for references;
      # versioned names of shared libraries end in @VERSION.
      if(line MATCHES "([^ ]+)$")
        string(REGEX REPLACE "@.*" "" name "${CMAKE_MATCH_1}")
        list(APPEND all ${name})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES all)
  set(${out} ${all} PARENT_SCOPE)
endfunction()

set(NM_FLAGS -u)
symbols(needed ${ARCHIVES})
set(NM_FLAGS --defined-only)
symbols(defined ${ARCHIVES} ${STANDINS})
set(NM_FLAGS -D --defined-only)
symbols(system ${SYSTEM_LIBRARIES})

# What the linker and the C runtime's static part provide.
list(APPEND defined _GLOBAL_OFFSET_TABLE_ atexit __dso_handle)
list(REMOVE_ITEM needed ${defined} ${system})
if(needed)
  list(SORT needed)
  list(JOIN needed ", " names)
  message(FATAL_ERROR
          "Debian's static CFITSIO and libhdf5 call functions that src/writers/standins.cpp "
          "does not stand in for: ${names}. Add a failing stand-in for each, or configure "
          "with -DRAVELCAM_SHARED_LIBS=ON to link the shared libraries instead.")
endif()
file(WRITE ${STAMP} "")
