#pragma once

class QWidget;

// What screen readers learn about the app's own widgets, which Qt cannot
// describe by itself: TextLabel is static text (name and text interface),
// MessageArea is an alert whose message is its name. Scroll areas get a
// description that stays within its children whatever a reader asks.
//
// Installs the descriptions once per process; later calls do nothing.
void installAccessibility();

// Tells assistive technology that the text of `label` (a TextLabel) changed.
void announceTextChange(QWidget *label);

// Tells assistive technology that `alert` (a MessageArea) shows a new
// message, so that a screen reader speaks it without the user moving there.
void announceAlert(QWidget *alert);
