#pragma once

#include <utility>

class QScrollArea;
class QVBoxLayout;
class QWidget;

// The body shared by the connect and home screens: a frameless, transparent
// scroll area whose content is one column, centred horizontally and at most
// `maxWidth` wide (its inner margins included). Items go into the returned
// layout, top to bottom; the column's widget is the layout's parent widget.
std::pair<QScrollArea *, QVBoxLayout *> makeScrollColumn(QWidget *owner, int maxWidth);
