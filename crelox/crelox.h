#ifndef CRELOX_H
#define CRELOX_H

/* The card encoder library: drives the card reader and encoder of an issue
 * computer. The issue client imports these six functions by name when it
 * loads; a site with a real encoder puts its vendor's library of the same
 * name (libcrelox.so) in place of this one. */

#ifdef __cplusplus
extern "C" {
#endif

#define CRELOX_BUFFER_SIZE 201

int OpenPort(void);
int ClosePort(void);
/* Reads the card on the encoder into `buffer` (CRELOX_BUFFER_SIZE bytes):
 * "room|check-in|check-out|card number", zero-terminated. Returns the status:
 * 0 card with data, 7 new (blank) card, 1 no card, others errors. */
unsigned char ReadCard(char *buffer);
/* Writes room, begin and end onto the card; leaves the card number in
 * `buffer`. */
int IssueCard(const char *room, int flags, const char *begin, const char *end, char *buffer);
int CancelCard(void);
int _beep(void);

#ifdef __cplusplus
}
#endif

#endif
