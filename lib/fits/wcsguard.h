// The header text handed to WCSLIB's parser, made safe for it.
//
//   repair_for_wcslib  blanks the records that crash or mislead the parser
#pragma once

// text holds nkeys 80-character records (as ffhdr2str writes them). Every
// record that WCSLIB's header parser is known to mishandle becomes a blank
// one, which the parser passes over:
// - bytes outside printable ASCII (made blanks first);
// - records without a value indicator, except END: they hold nothing a WCS
//   is made of (COMMENT and HISTORY are left out before);
// - keyword names no valid header holds, and values that are not FITS values
//   (a string not closed within its record: the parser reads on into the
//   next one and overruns a buffer; garbage after a value; no value);
// - values of a type the parser does not expect for its keyword (a string,
//   logical or complex SIP coefficient; an axis count past int): it crashes;
// - a digitised-sky-survey plate solution, which cannot be complete without
//   the pixel sizes left out of the text: the parser frees pointers it never
//   allocated;
// - record-valued distortions (CPDIS/DP and their pairs), which it sets up
//   writing past its own buffers when a record is missing;
// - IRAF's TNX/ZPX strings (WATn_mmm), which it reads with uninitialised
//   values, or refuses with the whole header; the projection alone is read.
// Every other valued record of a valid header stays as it is.
void repair_for_wcslib(char *text, int nkeys);
