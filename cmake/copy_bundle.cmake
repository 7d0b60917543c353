# Lays out the bundle beside the program: the repository's resources/ and web/, the voice-activity
# weights as resources/a0.dat (VAD names them; set-up extracts them from the published model), and
# the game folder.
foreach(folder resources web)
  if(IS_DIRECTORY "${SOURCE}/${folder}")
    file(COPY "${SOURCE}/${folder}" DESTINATION "${DESTINATION}")
  endif()
endforeach()
file(MAKE_DIRECTORY "${DESTINATION}/resources/game")
if(VAD AND EXISTS "${VAD}")
  file(COPY_FILE "${VAD}" "${DESTINATION}/resources/a0.dat" ONLY_IF_DIFFERENT)
else()
  message(WARNING "no voice-activity weights at '${VAD}': run scripts/setup; resources/a0.dat stays missing")
endif()
