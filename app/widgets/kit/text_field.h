#pragma once

#include <QString>
#include <QWidget>
#include <functional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class IconButton;

// A filled text field with a small label on top, an optional leading prefix (such as "@"), an
// optional trailing action and an error line below. Single-line fields use a QLineEdit, fields of
// several lines a QPlainTextEdit. Input is always plain text and never learnt by the input method.
class TextField : public QWidget {
    Q_OBJECT
public:
    explicit TextField(const QString& label, int lines = 1, QWidget* parent = nullptr);

    QString text() const;
    void setText(const QString& text);
    void setHint(const QString& hint);
    void setError(const QString& error);  // empty hides the line
    QString error() const { return error_; }
    void setPrefix(const QString& prefix);
    void setTrailingAction(const QString& iconName, const QString& accessibleName,
                           std::function<void()> action);
    // Hidden text with an eye action that shows it.
    void setPassword(bool password);
    void focusEditor();

    QLineEdit* lineEdit() const { return line_; }
    QPlainTextEdit* textEdit() const { return multi_; }
    QWidget* editor() const;

signals:
    void textChanged(const QString& text);
    // Enter in a single-line field.
    void submitted(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refreshColors();
    friend class TextFieldFrame;

    QWidget* frame_;
    QLabel* label_;
    QLabel* prefix_;
    QLabel* errorLine_;
    QLineEdit* line_ = nullptr;
    QPlainTextEdit* multi_ = nullptr;
    IconButton* trailing_ = nullptr;
    QString error_;
    bool revealed_ = false;
};
