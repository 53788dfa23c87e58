/* Resource identifiers of the Windows executable, for the .rc file and for code that loads them. */
#ifndef QUORVANE_RESOURCE_H
#define QUORVANE_RESOURCE_H

#define IDI_APP 101 /* the application icon: tray, message boxes, the executable in Explorer */

#endif
