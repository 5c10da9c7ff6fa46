/* Runtime frame: decode-text rings, timestamps and the diagnostic log. */
#ifndef TARVIK_FRAME_H
#define TARVIK_FRAME_H

#include "tarvik_api.h"

TARVIK_EXTERN_C_BEGIN

/* ---- decode-text rings ---------------------------------------------------------
   Each decoder number 0..31 has a 1,000,000-byte text ring through which every
   decoded character reaches the host. Decoder numbers outside 0..31 are refused:
   nothing is touched (reads return 0 and leave an empty string in dst). */

/* Allocates the records' rings (once) and resets the ACARS state of all 32 records. */
TARVIK_API void InitAcarsStuff(void);

/* Appends the bytes of a NUL-terminated text to the decoder's ring. Text that does
   not fit in the unread space is dropped whole (and counted), never torn. */
TARVIK_API void AddTextToAcarsDecodeBuffer(const char *text, int decoder);

/* Same as AddTextToAcarsDecodeBuffer; the attributes are ignored. */
TARVIK_API void MyDisplayCStringAttribute(const char *text, int attribute1, int attribute2, int decoder);

/* Copies up to max unread bytes into dst, then a NUL: dst holds max + 1 bytes.
   Returns the bytes copied. A negative max copies nothing and returns 0. */
TARVIK_API int ReadAcarsDecodeText(char *dst, int max, int decoder);

/* Writes the UTC stamp of seconds + offset as "[hh:mm:ss mm/dd/yy] " (always 20
   characters and a NUL, so dst holds at least 21 bytes) and returns 20. */
TARVIK_API int GetDisplayTimeStamp(char *dst, int seconds, int offset);

/* Formats the stamp into a private scratch buffer; no effect outside it. */
TARVIK_API void MyDisplayTimeStamp(int seconds, int offset);

/* Does nothing; kept for hosts that call it. */
TARVIK_API void MyDisplayCString(void);

/* ---- diagnostic log ------------------------------------------------------------ */

/* Non-zero (the initial value 1): the log is on. */
TARVIK_API extern int gIsDebugBuild;

/* printf-style: appends "[stamp]  message\r\n" to the in-memory log. */
TARVIK_API void my_syslog(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Hands the log text over and empties the log. dst must hold 1,010,000 bytes.
   Returns the number of characters handed over. */
TARVIK_API int get_syslog_text(char *dst);

/* Size of the destination get_syslog_text needs. */
#define TARVIK_SYSLOG_TEXT_SIZE 1010000

TARVIK_EXTERN_C_END

#endif
