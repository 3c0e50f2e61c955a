# Checks that the layer table in docs/architecture.md is the one the build
# makes from netrill/CMakeLists.txt: the table sits between the lines
# "<!-- layers -->" and "<!-- end of layers -->" inside a fenced block.
# cmake -DDOC=docs/architecture.md -DTABLE=build/layers/table.txt -P check_layers.cmake
file(READ ${DOC} doc)
file(READ ${TABLE} table)
string(FIND "${doc}" "<!-- layers -->\n```\n" start)
string(FIND "${doc}" "```\n<!-- end of layers -->" end)
if(start EQUAL -1 OR end EQUAL -1 OR end LESS start)
  message(FATAL_ERROR "${DOC} has no layer table between <!-- layers --> and <!-- end of layers -->")
endif()
string(LENGTH "<!-- layers -->\n```\n" skip)
math(EXPR from "${start} + ${skip}")
math(EXPR length "${end} - ${from}")
string(SUBSTRING "${doc}" ${from} ${length} shown)
if(NOT shown STREQUAL table)
  message(FATAL_ERROR "The layer table in ${DOC} differs from the build's; it should read:\n${table}")
endif()
