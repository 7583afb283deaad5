# Renders the scdoc source IN into the manual page OUT (cmake -P).
# The page is Chinese: groff before 1.23 breaks a line only at spaces
# unless the Chinese line-breaking rules are loaded, so the page loads them
# itself when groff formats it.
execute_process(COMMAND ${SCDOC} INPUT_FILE ${IN} OUTPUT_VARIABLE page RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "scdoc failed on ${IN}")
endif()
string(REGEX REPLACE "(\n\\.TH [^\n]*\n)" "\\1.if \\\\n(.g .mso zh.tmac\n" page "${page}")
file(WRITE ${OUT} "${page}")
