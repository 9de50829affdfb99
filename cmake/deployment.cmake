# The deployment file: one JSON document with the values that a build of the
# updater carries (game and updater name, server, client table, signing key,
# game path, document names, version, banner and icon). Its members have the
# names and nesting of config.json; members left out keep the built-in
# defaults. The file is checked here, when the build is configured, and
# every mistake is reported with the member it concerns.
#
#   updater_read_deployment(FILE <deployment.json> SAMPLE <sample.json>
#                           PACKAGED <bool> ALLOW_SAMPLE <bool>
#                           HEADER <deployment.hpp> RC <deployment.rc>)
#
# writes the C++ header that config/ compiles in, the Windows resource
# script (banner, icon, version resource) and beside it the application
# manifest (updater.manifest: the assembly's name and description), and sets in the caller's scope
# UPDATER_BANNER_FILE, UPDATER_ICON_FILE (absolute paths) and
# UPDATER_PRODUCT_NAME. A packaged build refuses the sample's placeholder
# server and access keys and an empty public key unless ALLOW_SAMPLE is on.

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()
set(_updater_deployment_dir ${CMAKE_CURRENT_LIST_DIR})

# A C++ string literal of `value`, byte for byte: plain text as it is,
# anything else as hexadecimal escapes.
function(_deployment_cpp_string out value)
  if(value MATCHES "^[A-Za-z0-9 ._/:+-]*$")
    set(${out} "\"${value}\"" PARENT_SCOPE)
  else()
    string(HEX "${value}" hex)
    string(REGEX REPLACE "(..)" "\\\\x\\1" escaped "${hex}")
    set(${out} "\"${escaped}\"" PARENT_SCOPE)
  endif()
endfunction()

# A resource script's string: a quotation mark doubled, a backslash escaped.
function(_deployment_rc_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\"\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

# The letters and digits of `value` that an assembly's name and a window
# class may hold (ASCII), or `fallback` when it has none.
function(_deployment_identifier out value fallback)
  string(REGEX REPLACE "[^A-Za-z0-9]" "" kept "${value}")
  if(kept STREQUAL "")
    set(kept "${fallback}")
  endif()
  set(${out} "${kept}" PARENT_SCOPE)
endfunction()

# Text for an XML document: "&", "<" and ">" as entities.
function(_deployment_xml_text out value)
  string(REPLACE "&" "&amp;" value "${value}")
  string(REPLACE "<" "&lt;" value "${value}")
  string(REPLACE ">" "&gt;" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# A C++ string literal of a text of the table of members, which holds no
# control character.
function(_deployment_cpp_text out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

# The characters that the table's list at `ARGN` (a JSON path) names, each
# item one character, a range such as "A-Z", or "control" (every control
# character: U+0000 to U+001F and U+007F). Sets `out` to the inside of a
# regular expression's brackets and `out`_CPP to the C++ ranges. Its items
# are taken one by one: a semicolon would split a CMake list.
function(_deployment_characters out rules)
  string(JSON count LENGTH "${rules}" ${ARGN})
  math(EXPR last "${count} - 1")
  set(regex "")
  set(dash "")
  set(cpp "")
  foreach(index RANGE ${last})
    string(JSON item GET "${rules}" ${ARGN} ${index})
    if(item STREQUAL "control")
      # CMake's strings hold no NUL, so the expression starts at U+0001.
      string(ASCII 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 127 control)
      string(APPEND regex "${control}")
      string(APPEND cpp "{0, 31}, {127, 127}, ")
    elseif(item STREQUAL "-")
      # Last in the brackets, where it stands for itself.
      set(dash "-")
      string(APPEND cpp "{45, 45}, ")
    else()
      string(LENGTH "${item}" length)
      if(length EQUAL 3)
        string(SUBSTRING "${item}" 0 1 first)
        string(SUBSTRING "${item}" 2 1 final)
      elseif(length EQUAL 1)
        set(first "${item}")
        set(final "${item}")
      else()
        message(FATAL_ERROR "deployment_members.json: \"${item}\" is neither a character nor a range")
      endif()
      string(HEX "${first}" first_hex)
      string(HEX "${final}" final_hex)
      math(EXPR first_code "0x${first_hex}")
      math(EXPR final_code "0x${final_hex}")
      string(APPEND regex "${item}")
      string(APPEND cpp "{${first_code}, ${final_code}}, ")
    endif()
  endforeach()
  string(REGEX REPLACE ", $" "" cpp "${cpp}")
  set(${out} "${regex}${dash}" PARENT_SCOPE)
  set(${out}_CPP "${cpp}" PARENT_SCOPE)
endfunction()

# The texts of the table's list at `ARGN`: a regular expression matching
# any one of them (`out`; an empty text makes it optional), their C++ literals (`out`_CPP) and a phrase
# naming them ("an empty, \".\" or \"..\""; `out`_PHRASE).
function(_deployment_texts out rules)
  string(JSON count LENGTH "${rules}" ${ARGN})
  math(EXPR last "${count} - 1")
  set(alternatives "")
  set(optional "")
  set(cpp "")
  set(named "")
  foreach(index RANGE ${last})
    string(JSON item GET "${rules}" ${ARGN} ${index})
    string(REGEX REPLACE "([][.*+?^$()|\\\\])" "\\\\\\1" escaped "${item}")
    if(item STREQUAL "")
      set(optional "?")
    else()
      list(APPEND alternatives "${escaped}")
    endif()
    _deployment_cpp_text(literal "${item}")
    string(APPEND cpp "${literal}, ")
    if(item STREQUAL "")
      list(APPEND named "an empty")
    else()
      list(APPEND named "\"${item}\"")
    endif()
  endforeach()
  list(JOIN alternatives "|" regex)
  string(REGEX REPLACE ", $" "" cpp "${cpp}")
  list(POP_BACK named final)
  list(JOIN named ", " phrase)
  if(phrase STREQUAL "")
    set(phrase "${final}")
  else()
    set(phrase "${phrase} or ${final}")
  endif()
  set(${out} "(${regex})${optional}" PARENT_SCOPE)
  set(${out}_CPP "${cpp}" PARENT_SCOPE)
  set(${out}_PHRASE "${phrase}" PARENT_SCOPE)
endfunction()

# The member names of the top-level object `access_keys` as the file writes
# them, in order, twice named ones twice: CMake's JSON reader keeps only the
# last of two members with the same name.
function(_deployment_raw_client_names out text)
  string(LENGTH "${text}" length)
  set(depth 0)
  set(in_string FALSE)
  set(escape FALSE)
  set(token "")
  set(last_top_key "")
  set(top_expect_key TRUE)
  set(in_keys FALSE)
  set(keys_expect_name TRUE)
  set(names "")
  set(i 0)
  while(i LESS length)
    string(SUBSTRING "${text}" ${i} 1 c)
    math(EXPR i "${i} + 1")
    if(in_string)
      if(escape)
        set(escape FALSE)
        string(APPEND token "${c}")
      elseif(c STREQUAL "\\")
        set(escape TRUE)
        string(APPEND token "${c}")
      elseif(c STREQUAL "\"")
        set(in_string FALSE)
        # The token decoded by the JSON reader itself.
        string(JSON decoded ERROR_VARIABLE bad GET "[\"${token}\"]" 0)
        if(depth EQUAL 1 AND top_expect_key)
          set(last_top_key "${decoded}")
          set(top_expect_key FALSE)
        elseif(depth EQUAL 2 AND in_keys AND keys_expect_name)
          if(decoded STREQUAL "")
            set(${out}_EMPTY TRUE PARENT_SCOPE)
          elseif(decoded MATCHES ";")
            # A list would split it in two: the caller refuses it by this
            # name alone.
            set(${out}_SPLIT "${decoded}" PARENT_SCOPE)
          else()
            list(APPEND names "${decoded}")
          endif()
          set(keys_expect_name FALSE)
        endif()
      else()
        string(APPEND token "${c}")
      endif()
    elseif(c STREQUAL "\"")
      set(in_string TRUE)
      set(token "")
    elseif(c STREQUAL "{" OR c STREQUAL "[")
      math(EXPR depth "${depth} + 1")
      if(depth EQUAL 2 AND c STREQUAL "{" AND last_top_key STREQUAL "access_keys")
        set(in_keys TRUE)
        set(keys_expect_name TRUE)
      endif()
    elseif(c STREQUAL "}" OR c STREQUAL "]")
      if(depth EQUAL 2)
        set(in_keys FALSE)
      endif()
      math(EXPR depth "${depth} - 1")
    elseif(c STREQUAL ",")
      if(depth EQUAL 1)
        set(top_expect_key TRUE)
      elseif(depth EQUAL 2 AND in_keys)
        set(keys_expect_name TRUE)
      endif()
    endif()
  endwhile()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

function(updater_read_deployment)
  cmake_parse_arguments(D "" "FILE;SAMPLE;PACKAGED;ALLOW_SAMPLE;HEADER;RC" "" ${ARGN})
  get_filename_component(file "${D_FILE}" ABSOLUTE)
  get_filename_component(file_dir "${file}" DIRECTORY)
  set(errors "")
  # A function, not a macro: a macro's arguments are read again as code, so
  # a backslash in a value (a game path "a\b") would stop the check with a
  # syntax error instead of the refusal. The refusals are lines of one text,
  # not a list, which a semicolon in a value or a message would split.
  function(_refuse member what)
    string(APPEND errors "  ${member}: ${what}\n")
    set(errors "${errors}" PARENT_SCOPE)
  endfunction()

  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    message(FATAL_ERROR "UPDATER_DEPLOYMENT: no deployment file at ${file}")
  endif()
  file(READ "${file}" text)
  string(JSON top_type ERROR_VARIABLE parse_error TYPE "${text}")
  if(parse_error)
    message(FATAL_ERROR "Deployment file ${file} is not valid JSON: ${parse_error}")
  endif()
  if(NOT top_type STREQUAL "OBJECT")
    message(FATAL_ERROR "Deployment file ${file}: its top-level value must be an object")
  endif()

  # Every member that a deployment file may hold, by section ("" is the top
  # level), with its default and the limits of its numbers, and what a value
  # of each kind must be: the table that the publisher's rules are also
  # written from.
  file(READ "${_updater_deployment_dir}/deployment_members.json" _rules)
  set(object_sections "")
  set(allowed_ "")
  set(members_CPP "")
  string(JSON _count LENGTH "${_rules}" top_level)
  math(EXPR _last "${_count} - 1")
  foreach(_index RANGE ${_last})
    string(JSON _name MEMBER "${_rules}" top_level ${_index})
    string(JSON _kind GET "${_rules}" top_level "${_name}" kind)
    list(APPEND allowed_ "${_name}")
    string(APPEND members_CPP "    {\"\", \"${_name}\", \"${_kind}\"},\n")
  endforeach()
  string(JSON _count LENGTH "${_rules}" sections)
  math(EXPR _last "${_count} - 1")
  foreach(_index RANGE ${_last})
    string(JSON _section MEMBER "${_rules}" sections ${_index})
    list(APPEND allowed_ "${_section}")
    list(APPEND object_sections "${_section}")
    set(allowed_${_section} "")
    string(JSON _members LENGTH "${_rules}" sections "${_section}")
    math(EXPR _mlast "${_members} - 1")
    foreach(_mindex RANGE ${_mlast})
      string(JSON _member MEMBER "${_rules}" sections "${_section}" ${_mindex})
      string(JSON _kind GET "${_rules}" sections "${_section}" "${_member}" kind)
      list(APPEND allowed_${_section} "${_member}")
      string(APPEND members_CPP "    {\"${_section}\", \"${_member}\", \"${_kind}\"},\n")
      foreach(_limit minimum maximum default)
        string(JSON _value ERROR_VARIABLE _none GET "${_rules}" sections "${_section}" "${_member}" ${_limit})
        if(NOT _none)
          set(${_limit}_${_section}_${_member} "${_value}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  string(JSON host_described GET "${_rules}" kinds host described)
  _deployment_characters(host_characters "${_rules}" kinds host characters)
  _deployment_characters(host_bracketed "${_rules}" kinds host bracketed_characters)
  string(JSON client_name_described GET "${_rules}" kinds "client name" described)
  _deployment_characters(client_name_refused "${_rules}" kinds "client name" refused_characters)
  string(JSON name_described GET "${_rules}" kinds name described)
  _deployment_characters(name_characters "${_rules}" kinds name characters)
  _deployment_texts(name_reserved "${_rules}" kinds name reserved)
  _deployment_texts(path_components "${_rules}" kinds path reserved_components)
  _deployment_characters(text_refused "${_rules}" kinds text refused_characters)
  string(JSON key_digits GET "${_rules}" kinds key hexadecimal_digits)
  string(JSON access_key_digits GET "${_rules}" kinds "access key" hexadecimal_digits)
  # The characters that a game path may not hold, each with its name, one
  # variable each (in a CMake list a backslash would escape the semicolon
  # after it).
  string(JSON _count LENGTH "${_rules}" kinds path refused_characters)
  math(EXPR _last "${_count} - 1")
  set(path_refused_count ${_count})
  set(path_refused_named "")
  set(path_refused_CPP "")
  foreach(_index RANGE ${_last})
    string(JSON _character GET "${_rules}" kinds path refused_characters ${_index} 0)
    string(JSON _named GET "${_rules}" kinds path refused_characters ${_index} 1)
    set(path_refused_${_index} "${_character}")
    list(APPEND path_refused_named "${_named}")
    string(HEX "${_character}" _hex)
    math(EXPR _code "0x${_hex}")
    _deployment_cpp_text(_n "${_named}")
    string(APPEND path_refused_CPP "{${_code}, ${_n}}, ")
  endforeach()
  string(REGEX REPLACE ", $" "" path_refused_CPP "${path_refused_CPP}")
  list(JOIN path_refused_named " or " path_refused_phrase)

  # The built-in defaults: the table's, the sample deployment's values.
  set(game_name "${default_updater_ui_game_name}")
  set(updater_name "${default_updater_ui_updater_name}")
  set(window_width "${default_updater_ui_window_width}")
  set(window_height "${default_updater_ui_window_height}")
  set(banner_width "${default_updater_ui_banner_width}")
  set(banner_height "${default_updater_ui_banner_height}")
  set(server_address "${default_connection_server_address}")
  set(server_port "${default_connection_server_port}")
  set(use_https "${default_connection_use_https}")
  set(client_names "Zelth.Main" "Borva.Main" "Borva.Test")
  set(client_keys
    "5a656c74682e4d61696e000000000000000000000000000000000000000000a1"
    "426f7276612e4d61696e000000000000000000000000000000000000000000b2"
    "426f7276612e54657374000000000000000000000000000000000000000000c3")
  set(default_client "")
  set(public_key "${default_signing_keys_public}")
  set(next_key "${default_signing_keys_next}")
  set(game_exe "${default_paths_game_exe_relative_path}")
  set(settings_filename "${default_paths_settings_filename}")
  set(manifest_filename "${default_manifest_manifest_filename}")
  set(compressed_suffix "${default_manifest_compressed_suffix}")
  set(max_mb "${default_manifest_max_decompressed_size_mb}")
  set(self_update_enabled "${default_self_update_enabled}")
  set(updater_version "${default_self_update_updater_version}")
  set(updater_manifest_filename "${default_self_update_updater_manifest_filename}")
  set(banner "${_updater_deployment_dir}/../resources/banner.png")
  set(icon "${_updater_deployment_dir}/../resources/icon.ico")
  # CMake reads a JSON truth value as ON or OFF; C++ takes true and false.
  foreach(_flag use_https self_update_enabled)
    if(${_flag})
      set(${_flag} true)
    else()
      set(${_flag} false)
    endif()
  endforeach()

  string(JSON top_count LENGTH "${text}")
  set(present "")
  if(top_count GREATER 0)
    math(EXPR last "${top_count} - 1")
    foreach(index RANGE ${last})
      string(JSON name MEMBER "${text}" ${index})
      list(APPEND present "${name}")
      if(name STREQUAL "require_signature")
        _refuse("require_signature" "a packaged updater always requires signatures, so leave it out")
      elseif(NOT name IN_LIST allowed_)
        _refuse("${name}" "is not a member of a deployment file")
      elseif(name IN_LIST object_sections)
        string(JSON type TYPE "${text}" "${name}")
        if(NOT type STREQUAL "OBJECT")
          _refuse("${name}" "must be an object")
        else()
          string(JSON count LENGTH "${text}" "${name}")
          if(count GREATER 0)
            math(EXPR mlast "${count} - 1")
            foreach(mindex RANGE ${mlast})
              string(JSON mname MEMBER "${text}" "${name}" ${mindex})
              if(name STREQUAL "paths" AND (mname STREQUAL "banner_relative_path" OR mname STREQUAL "icon_relative_path"))
                _refuse("paths.${mname}" "the packaged banner and icon are built in, so name their files in resources.banner and resources.icon")
              elseif(NOT mname IN_LIST allowed_${name})
                _refuse("${name}.${mname}" "is not a member of a deployment file")
              endif()
            endforeach()
          endif()
        endif()
      endif()
    endforeach()
  endif()

  # One value: its JSON type must be `want` (STRING, NUMBER, BOOLEAN); sets
  # `var` when it is there.
  macro(_take var want section member)
    if("${section}" IN_LIST present)
      string(JSON _section_type TYPE "${text}" "${section}")
      if(_section_type STREQUAL "OBJECT")
        string(JSON _type ERROR_VARIABLE _absent TYPE "${text}" "${section}" "${member}")
        if(NOT _absent)
          if(NOT _type STREQUAL "${want}")
            string(TOLOWER "${want}" _want)
            _refuse("${section}.${member}" "must be a ${_want}, not ${_type}")
          else()
            string(JSON ${var} GET "${text}" "${section}" "${member}")
            set(given_${section}_${member} TRUE)
          endif()
        endif()
      endif()
    endif()
  endmacro()
  macro(_take_whole var section member)
    set(_minimum "${minimum_${section}_${member}}")
    set(_number "")
    _take(_number NUMBER "${section}" "${member}")
    if(given_${section}_${member})
      if(NOT _number MATCHES "^[0-9]+$" OR _number LESS ${_minimum})
        _refuse("${section}.${member}" "must be a whole number of at least ${_minimum}, not ${_number}")
      else()
        set(${var} "${_number}")
      endif()
    endif()
  endmacro()
  macro(_take_name var section member)
    _take(${var} STRING "${section}" "${member}")
    if(given_${section}_${member} AND (NOT ${var} MATCHES "^[${name_characters}]+$" OR ${var} MATCHES "^${name_reserved}$"))
      _refuse("${section}.${member}" "\"${${var}}\" must be ${name_described}")
    endif()
  endmacro()
  macro(_take_flag var section member)
    _take(${var} BOOLEAN "${section}" "${member}")
    if(given_${section}_${member})
      if(${var})
        set(${var} true)
      else()
        set(${var} false)
      endif()
    endif()
  endmacro()

  _take(game_name STRING updater_ui game_name)
  _take(updater_name STRING updater_ui updater_name)
  # Shown in the window's title, the exe's version resource and its
  # application manifest, where a control character has no place.
  foreach(member game_name updater_name)
    if(given_updater_ui_${member} AND "${${member}}" STREQUAL "")
      _refuse("updater_ui.${member}" "must not be empty")
    elseif(given_updater_ui_${member} AND "${${member}}" MATCHES "[${text_refused}]")
      _refuse("updater_ui.${member}" "must not hold a control character")
    endif()
  endforeach()
  _take_whole(window_width updater_ui window_width)
  _take_whole(window_height updater_ui window_height)
  _take_whole(banner_width updater_ui banner_width)
  _take_whole(banner_height updater_ui banner_height)

  _take(server_address STRING connection server_address)
  if(given_connection_server_address AND NOT server_address MATCHES "^[${host_characters}]+$|^\\[[${host_bracketed}]+\\]$")
    _refuse("connection.server_address" "\"${server_address}\" must be ${host_described}")
  endif()
  if("connection" IN_LIST present)
    string(JSON _port_type ERROR_VARIABLE _absent TYPE "${text}" connection server_port)
    if(NOT _absent)
      string(JSON _port ERROR_VARIABLE _ignored GET "${text}" connection server_port)
      if(NOT (_port_type STREQUAL "NUMBER" OR _port_type STREQUAL "STRING") OR NOT _port MATCHES "^[0-9]+$"
         OR _port LESS minimum_connection_server_port OR _port GREATER maximum_connection_server_port)
        _refuse("connection.server_port"
                "must be a port from ${minimum_connection_server_port} to ${maximum_connection_server_port}, not ${_port}")
      else()
        # Written into the URL as its decimal digits, without leading zeros.
        math(EXPR server_port "${_port}")
      endif()
    endif()
  endif()
  _take_flag(use_https connection use_https)

  if("access_keys" IN_LIST present)
    string(JSON _keys_type TYPE "${text}" access_keys)
    if(NOT _keys_type STREQUAL "OBJECT")
      _refuse("access_keys" "must be an object of client names and their access keys")
    else()
      # CMake's JSON reader gives an object's members in the order of their
      # names and keeps one of two members named alike: the order and the
      # twice named come from the file's own text.
      _deployment_raw_client_names(_raw_names "${text}")
      set(client_names "")
      set(client_keys "")
      if(_raw_names_EMPTY)
        _refuse("access_keys[\"\"]" "a client needs a name")
      elseif(DEFINED _raw_names_SPLIT)
        _refuse("access_keys[\"${_raw_names_SPLIT}\"]" "${client_name_described}")
      elseif(NOT _raw_names)
        _refuse("access_keys" "names no client, and a deployment has one client or more")
      endif()
      foreach(_name IN LISTS _raw_names)
        if(_name IN_LIST client_names)
          _refuse("access_keys[\"${_name}\"]" "is named twice")
          continue()
        endif()
        string(JSON _key_type TYPE "${text}" access_keys "${_name}")
        set(_key "")
        if(_key_type STREQUAL "STRING")
          string(JSON _key GET "${text}" access_keys "${_name}")
        endif()
        if(_name STREQUAL "")
          _refuse("access_keys[\"\"]" "a client needs a name")
        elseif(_name MATCHES "[${client_name_refused}]")
          _refuse("access_keys[\"${_name}\"]" "${client_name_described}")
        endif()
        if(NOT _key MATCHES "^[0-9a-f]+$")
          _refuse("access_keys[\"${_name}\"]" "the access key must be ${access_key_digits} lowercase hexadecimal digits")
        else()
          string(LENGTH "${_key}" _key_length)
          if(NOT _key_length EQUAL access_key_digits)
            _refuse("access_keys[\"${_name}\"]" "the access key must be ${access_key_digits} lowercase hexadecimal digits, not ${_key_length}")
          elseif(_key IN_LIST client_keys)
            list(FIND client_keys "${_key}" _at)
            list(GET client_names ${_at} _other)
            _refuse("access_keys[\"${_name}\"]" "has the same access key as \"${_other}\", but each client has a folder of its own")
          endif()
        endif()
        list(APPEND client_names "${_name}")
        list(APPEND client_keys "${_key}")
      endforeach()
    endif()
  endif()

  if("default_client" IN_LIST present)
    string(JSON _type TYPE "${text}" default_client)
    if(NOT _type STREQUAL "STRING")
      _refuse("default_client" "must be a string")
    else()
      string(JSON default_client GET "${text}" default_client)
      if(NOT default_client IN_LIST client_names)
        _refuse("default_client" "\"${default_client}\" is not a client of access_keys")
      endif()
    endif()
  elseif(client_names)
    # Without one, the first client of the table.
    list(GET client_names 0 default_client)
  endif()

  _take(public_key STRING signing_keys public)
  if(given_signing_keys_public AND NOT public_key MATCHES "^([0-9a-fA-F][0-9a-fA-F])*$")
    _refuse("signing_keys.public" "must be the ${key_digits} hexadecimal digits that updater-publish keygen or public-key prints")
  elseif(given_signing_keys_public)
    string(LENGTH "${public_key}" _key_length)
    if(NOT _key_length EQUAL key_digits AND NOT _key_length EQUAL 0)
      _refuse("signing_keys.public" "must be ${key_digits} hexadecimal digits, not ${_key_length}")
    endif()
  endif()

  # The key that a change of signing key brings in beside the present one.
  _take(next_key STRING signing_keys next)
  if(given_signing_keys_next AND NOT next_key MATCHES "^([0-9a-fA-F][0-9a-fA-F])*$")
    _refuse("signing_keys.next" "must be the ${key_digits} hexadecimal digits that updater-publish keygen or public-key prints")
  elseif(given_signing_keys_next)
    string(LENGTH "${next_key}" _key_length)
    string(TOLOWER "${next_key}" _next_lower)
    string(TOLOWER "${public_key}" _public_lower)
    if(NOT _key_length EQUAL key_digits)
      _refuse("signing_keys.next" "must be ${key_digits} hexadecimal digits, not ${_key_length}")
    elseif(public_key STREQUAL "")
      _refuse("signing_keys.next" "needs signing_keys.public: the next key comes beside the present one")
    elseif(_next_lower STREQUAL _public_lower)
      _refuse("signing_keys.next" "is signing_keys.public again; name the new key")
    endif()
  endif()

  # The game executable's path, judged by the rules that confine every
  # path a manifest names: relative, "/" between components, none of the
  # table's reserved components and refused characters.
  _take(game_exe STRING paths game_exe_relative_path)
  if(given_paths_game_exe_relative_path)
    set(_bad "")
    set(_refused_held FALSE)
    math(EXPR _last "${path_refused_count} - 1")
    foreach(_index RANGE ${_last})
      string(FIND "${game_exe}" "${path_refused_${_index}}" _at)
      if(NOT _at EQUAL -1)
        set(_refused_held TRUE)
      endif()
    endforeach()
    if(game_exe STREQUAL "")
      set(_bad "is empty")
    elseif(_refused_held)
      set(_bad "holds ${path_refused_phrase}; write \"/\" between folders")
    elseif(game_exe MATCHES "^/")
      set(_bad "is absolute; it is relative to the installation folder")
    elseif(game_exe MATCHES "(^|/)${path_components}(/|$)")
      set(_bad "has ${path_components_PHRASE} component")
    endif()
    if(_bad)
      _refuse("paths.game_exe_relative_path" "\"${game_exe}\" ${_bad}")
    endif()
  endif()
  _take_name(settings_filename paths settings_filename)
  _take_name(manifest_filename manifest manifest_filename)
  _take_name(compressed_suffix manifest compressed_suffix)
  _take_whole(max_mb manifest max_decompressed_size_mb)
  _take_flag(self_update_enabled self_update enabled)
  _take_whole(updater_version self_update updater_version)
  _take_name(updater_manifest_filename self_update updater_manifest_filename)
  # The two documents and their signatures are four files of the client
  # folder: two names alike would be one file, which each command that
  # writes one of them would overwrite.
  if(updater_manifest_filename STREQUAL manifest_filename
     OR updater_manifest_filename STREQUAL "${manifest_filename}.sig"
     OR manifest_filename STREQUAL "${updater_manifest_filename}.sig")
    _refuse("self_update.updater_manifest_filename"
            "\"${updater_manifest_filename}\" and manifest.manifest_filename \"${manifest_filename}\" name one file of the client folder (a document or its signature); each document needs a name of its own")
  endif()
  # The largest version is all nines (the version resource splits it into
  # four 16-bit parts), so a version is judged by its count of digits: CMake
  # compares numbers this large only approximately.
  string(LENGTH "${maximum_self_update_updater_version}" _version_digits)
  string(LENGTH "${updater_version}" _digits)
  if(_digits GREATER _version_digits)
    _refuse("self_update.updater_version" "must be below 10^${_version_digits}, not ${updater_version}")
  endif()

  foreach(resource banner icon)
    _take(_resource STRING resources ${resource})
    if(given_resources_${resource})
      get_filename_component(_path "${_resource}" ABSOLUTE BASE_DIR "${file_dir}")
      if(NOT EXISTS "${_path}" OR IS_DIRECTORY "${_path}")
        _refuse("resources.${resource}" "no file at ${_path} (relative to the deployment file)")
      else()
        set(${resource} "${_path}")
      endif()
    endif()
  endforeach()

  # A packaged build with the sample's placeholders would refuse every
  # document, or ask a server that is not the deployment's.
  if(D_PACKAGED AND NOT D_ALLOW_SAMPLE AND NOT errors)
    file(READ "${D_SAMPLE}" sample)
    string(JSON sample_server GET "${sample}" connection server_address)
    string(JSON sample_count LENGTH "${sample}" access_keys)
    math(EXPR sample_last "${sample_count} - 1")
    set(sample_keys "")
    foreach(index RANGE ${sample_last})
      string(JSON name MEMBER "${sample}" access_keys ${index})
      string(JSON key GET "${sample}" access_keys "${name}")
      list(APPEND sample_keys "${key}")
    endforeach()
    set(allow "(-DUPDATER_ALLOW_SAMPLE_DEPLOYMENT=ON allows it in a test build)")
    set(why "is the sample deployment's placeholder, and a packaged build needs the deployment's own ${allow}")
    if(server_address STREQUAL sample_server)
      _refuse("connection.server_address" "${why}")
    endif()
    foreach(name key IN ZIP_LISTS client_names client_keys)
      if(key IN_LIST sample_keys)
        _refuse("access_keys[\"${name}\"]" "${why}")
      endif()
    endforeach()
    if(public_key STREQUAL "")
      _refuse("signing_keys.public" "is empty, so every signed document would be refused ${allow}")
    endif()
  endif()

  if(errors)
    string(REGEX REPLACE "\n$" "" listed "${errors}")
    message(FATAL_ERROR "Deployment file ${file} is refused:\n${listed}\n")
  endif()

  # The header that config/ compiles in.
  foreach(text_value game_name updater_name server_address server_port default_client public_key next_key game_exe
          settings_filename manifest_filename compressed_suffix updater_manifest_filename)
    _deployment_cpp_string(DEPLOYMENT_${text_value} "${${text_value}}")
  endforeach()
  set(DEPLOYMENT_clients "")
  foreach(name key IN ZIP_LISTS client_names client_keys)
    _deployment_cpp_string(_n "${name}")
    string(APPEND DEPLOYMENT_clients "    {${_n}, \"${key}\"},\n")
  endforeach()
  foreach(number window_width window_height banner_width banner_height max_mb updater_version)
    set(DEPLOYMENT_${number} "${${number}}")
  endforeach()
  # The Windows window class: the names' letters and digits, then "Window".
  _deployment_identifier(_game_id "${game_name}" "Game")
  _deployment_identifier(_updater_id "${updater_name}" "Updater")
  set(DEPLOYMENT_window_class "${_game_id}${_updater_id}Window")
  set(DEPLOYMENT_use_https ${use_https})
  set(DEPLOYMENT_self_update_enabled ${self_update_enabled})
  if(D_PACKAGED)
    set(DEPLOYMENT_packaged true)
  else()
    set(DEPLOYMENT_packaged false)
  endif()
  configure_file("${_updater_deployment_dir}/../config/deployment.hpp.in" "${D_HEADER}" @ONLY)
  # Beside it, the table of members in C++: what a value of each kind must
  # be, the defaults of the document names and the limits, for the code that
  # writes or reads a deployment's values (the publisher writes deployment
  # files and reads the names of a deployment's documents).
  foreach(_text host_described client_name_described name_described default_paths_settings_filename
          default_manifest_manifest_filename default_manifest_compressed_suffix
          default_self_update_updater_manifest_filename)
    _deployment_cpp_text(RULE_${_text} "${${_text}}")
  endforeach()
  get_filename_component(_header_dir "${D_HEADER}" DIRECTORY)
  file(CONFIGURE OUTPUT "${_header_dir}/deployment_rules.hpp" @ONLY CONTENT [[
// Written by cmake/deployment.cmake from cmake/deployment_members.json: what
// a deployment file's values must be, the defaults of its document names and
// the limits of its numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace updater::deployment_rules {

// A member that a deployment file may hold: its section (empty at the top
// level), its name and its kind.
struct Member {
  const char* section;
  const char* name;
  const char* kind;
};
inline constexpr Member members[] = {
@members_CPP@};

// The characters from `first` to `last`, both included, by their codes.
struct Characters {
  unsigned char first;
  unsigned char last;
};

template <std::size_t N>
constexpr bool among(const Characters (&set)[N], unsigned char c) {
  for (const Characters& range : set) {
    if (c >= range.first && c <= range.last) return true;
  }
  return false;
}

// A host name, or an address in brackets.
inline constexpr Characters host_characters[] = {@host_characters_CPP@};
inline constexpr Characters host_bracketed_characters[] = {@host_bracketed_CPP@};
inline constexpr char host_described[] = @RULE_host_described@;

// A client's name: not empty, none of these.
inline constexpr Characters client_name_refused[] = {@client_name_refused_CPP@};
inline constexpr char client_name_described[] = @RULE_client_name_described@;

// A document's name, the compressed suffix and the settings file's name.
inline constexpr Characters name_characters[] = {@name_characters_CPP@};
inline constexpr std::string_view name_reserved[] = {@name_reserved_CPP@};
inline constexpr char name_described[] = @RULE_name_described@;

// A path relative to the installation folder: "/" between its components.
struct RefusedCharacter {
  unsigned char character;
  const char* named;
};
inline constexpr RefusedCharacter path_refused[] = {@path_refused_CPP@};
inline constexpr std::string_view path_reserved_components[] = {@path_components_CPP@};

// A text that the window shows.
inline constexpr Characters text_refused[] = {@text_refused_CPP@};

// A signing key and an access key, in hexadecimal digits (an access key's
// are lowercase).
inline constexpr std::size_t key_digits = @key_digits@;
inline constexpr std::size_t access_key_digits = @access_key_digits@;

// The names of the documents and the settings file when a deployment file
// gives none.
inline constexpr char default_settings_filename[] = @RULE_default_paths_settings_filename@;
inline constexpr char default_manifest_filename[] = @RULE_default_manifest_manifest_filename@;
inline constexpr char default_compressed_suffix[] = @RULE_default_manifest_compressed_suffix@;
inline constexpr char default_updater_manifest_filename[] = @RULE_default_self_update_updater_manifest_filename@;
inline constexpr std::int64_t default_max_decompressed_size_mb = @default_manifest_max_decompressed_size_mb@;

inline constexpr std::int64_t server_port_minimum = @minimum_connection_server_port@;
inline constexpr std::int64_t server_port_maximum = @maximum_connection_server_port@;
inline constexpr std::int64_t updater_version_minimum = @minimum_self_update_updater_version@;
inline constexpr std::int64_t updater_version_maximum = @maximum_self_update_updater_version@;
inline constexpr std::int64_t max_decompressed_size_mb_minimum = @minimum_manifest_max_decompressed_size_mb@;

}  // namespace updater::deployment_rules
]])

  # The Windows resources: banner, icon and the version resource. The file
  # version is the build number spread over the four 16-bit fields.
  set(product_name "${game_name} ${updater_name}")
  _deployment_rc_string(DEPLOYMENT_rc_product "${product_name}")
  _deployment_rc_string(DEPLOYMENT_rc_banner "${banner}")
  _deployment_rc_string(DEPLOYMENT_rc_icon "${icon}")
  set(DEPLOYMENT_rc_version_text "${updater_version}")
  math(EXPR _v3 "${updater_version} & 65535")
  math(EXPR _v2 "(${updater_version} >> 16) & 65535")
  math(EXPR _v1 "(${updater_version} >> 32) & 65535")
  math(EXPR _v0 "(${updater_version} >> 48) & 65535")
  set(DEPLOYMENT_rc_version "${_v0},${_v1},${_v2},${_v3}")
  if(D_RC)
    configure_file("${_updater_deployment_dir}/../resources/deployment.rc.in" "${D_RC}" @ONLY)
    # The application manifest beside it, where updater.rc finds it: the
    # assembly is named "{game}.{updater}" of the names' letters and digits,
    # and described by the product name.
    set(DEPLOYMENT_assembly_name "${_game_id}.${_updater_id}")
    _deployment_xml_text(DEPLOYMENT_description "${product_name}")
    get_filename_component(_rc_dir "${D_RC}" DIRECTORY)
    configure_file("${_updater_deployment_dir}/../resources/updater.manifest.in" "${_rc_dir}/updater.manifest"
                   @ONLY)
  endif()

  set(UPDATER_BANNER_FILE "${banner}" PARENT_SCOPE)
  set(UPDATER_ICON_FILE "${icon}" PARENT_SCOPE)
  set(UPDATER_PRODUCT_NAME "${product_name}" PARENT_SCOPE)
endfunction()

# Script mode, for the tests of deployment files:
#   cmake -DFILE=... -DSAMPLE=... -DPACKAGED=ON|OFF -DALLOW_SAMPLE=ON|OFF
#         -DHEADER=... [-DRC=...] -P cmake/deployment.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  updater_read_deployment(FILE "${FILE}" SAMPLE "${SAMPLE}" PACKAGED "${PACKAGED}" ALLOW_SAMPLE "${ALLOW_SAMPLE}"
                          HEADER "${HEADER}" RC "${RC}")
endif()
