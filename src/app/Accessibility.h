#pragma once
// How the programs' windows reach a screen reader (AT-SPI through Qt's accessibility bridge)
// where Qt's own description of a control falls short: top-level windows as frames (so that
// "read title" finds them), the player's status line as a status bar, the maker label as a link,
// and single-line fields read whole and answering every text query; the focus is told only of
// the control that holds it. Also keeps focus rings visible. Shared by the player and the
// settings program.

class QLabel;
class QLineEdit;
class QWidget;

namespace lumetra::app {

// Once per program, before any window is built (again: nothing happens): installs the
// descriptions below and the visible focus ring. Needs a QApplication.
void PrepareForAssistiveTechnology();

// A top-level window as a frame with its title as its name.
void ExposeAsFrame(QWidget& window);
// A label that holds the window's status line, as a status bar named by its text. Changes of
// the text are not announced: a screen reader reads the status bar when asked.
void ExposeAsStatusBar(QLabel& label);
// A label that opens a page, as a link named by its text whose action presses Enter on it.
void ExposeAsLink(QLabel& label);
// A single-line field whose text a screen reader reads whole and whose every text query has an
// answer (Qt's own line-edit description splits attribute runs and can spin on a sentence query
// at the end of the text).
void ExposeAsField(QLineEdit& field);

// After the caption of `control` changed while it holds the focus: tells a screen reader the new
// caption as a focus change. Qt's own name-change notice carries the object instead of the new
// text, which a screen reader cannot speak; the control's description is therefore renewed and
// the focus announced on the new one, which a screen reader reads as it reads any focus.
void AnnounceRenamedFocus(QWidget& control);

}  // namespace lumetra::app
