# Puts the repository's resources/ and web/ beside the program, when the repository has them.
foreach(folder resources web)
  if(IS_DIRECTORY "${SOURCE}/${folder}")
    file(COPY "${SOURCE}/${folder}" DESTINATION "${DESTINATION}")
  endif()
endforeach()
