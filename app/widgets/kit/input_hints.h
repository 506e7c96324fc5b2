#pragma once

class QWidget;

// Every text field asks the input method not to learn from or predict what is typed.
void protectInput(QWidget* field);
