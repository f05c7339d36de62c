// What a tap on a ListItem does, decided by the delegate attached to it: the plain delegate runs
// the row's own tap; a radio row reports its value (also when selected); a switch row reports
// the negated value; an input or options row opens its dialog and reports the result (none when
// dismissed); an open row opens its page in place at mobile width, else beside as a side sheet.
// Delegates report through their `changed` signal.
#pragma once

#include <QJSValue>
#include <QObject>
#include <QQmlComponent>
#include <QQuickItem>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace veyra::app::screens {

class ListItemDelegate : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(Kind kind READ kind CONSTANT)

 public:
  enum class Kind { Plain, Radio, Switch, Open, Options, Input };
  Q_ENUM(Kind)
  using QObject::QObject;

  virtual Kind kind() const { return Kind::Plain; }
  // The row was tapped; `row` is the ListItem (its tap signal, its window, its opening).
  Q_INVOKABLE virtual void activate(QQuickItem* row);
};

class RadioDelegate : public ListItemDelegate {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariant value READ value WRITE setValue NOTIFY propertiesChanged)
  Q_PROPERTY(QVariant groupValue READ groupValue WRITE setGroupValue NOTIFY propertiesChanged)
  Q_PROPERTY(bool selected READ selected NOTIFY propertiesChanged)

 public:
  using ListItemDelegate::ListItemDelegate;
  Kind kind() const override { return Kind::Radio; }
  void activate(QQuickItem* row) override;

  QVariant value() const { return value_; }
  void setValue(const QVariant& v);
  QVariant groupValue() const { return groupValue_; }
  void setGroupValue(const QVariant& v);
  bool selected() const { return value_ == groupValue_; }

 signals:
  void changed(const QVariant& value);
  void propertiesChanged();

 private:
  QVariant value_;
  QVariant groupValue_;
};

class SwitchDelegate : public ListItemDelegate {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool value READ value WRITE setValue NOTIFY valueChanged)

 public:
  using ListItemDelegate::ListItemDelegate;
  Kind kind() const override { return Kind::Switch; }
  void activate(QQuickItem* row) override;

  bool value() const { return value_; }
  void setValue(bool v);

 signals:
  void changed(bool value);
  void valueChanged();

 private:
  bool value_ = false;
};

class OpenDelegate : public ListItemDelegate {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QQmlComponent* page MEMBER page_ NOTIFY propertiesChanged)
  Q_PROPERTY(QString title MEMBER title_ NOTIFY propertiesChanged)
  // The side sheet's width; none (undefined) gives the side page's default.
  Q_PROPERTY(QVariant maxWidth MEMBER maxWidth_ NOTIFY propertiesChanged)
  Q_PROPERTY(bool blur MEMBER blur_ NOTIFY propertiesChanged)
  Q_PROPERTY(bool implyLeading MEMBER implyLeading_ NOTIFY propertiesChanged)

 public:
  using ListItemDelegate::ListItemDelegate;
  Kind kind() const override { return Kind::Open; }
  // Mobile width (up to 600): the row's openInPlace(); otherwise its openBeside().
  void activate(QQuickItem* row) override;

 signals:
  void propertiesChanged();

 private:
  QQmlComponent* page_ = nullptr;
  QString title_;
  QVariant maxWidth_;
  bool blur_ = true;
  bool implyLeading_ = false;
};

class OptionsDelegate : public ListItemDelegate {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString title MEMBER title_ NOTIFY propertiesChanged)
  Q_PROPERTY(QVariantList options MEMBER options_ NOTIFY propertiesChanged)
  Q_PROPERTY(QVariant value MEMBER value_ NOTIFY propertiesChanged)
  // value -> text; the value's own text form when not set.
  Q_PROPERTY(QJSValue textBuilder READ textBuilder WRITE setTextBuilder NOTIFY propertiesChanged)

 public:
  using ListItemDelegate::ListItemDelegate;
  Kind kind() const override { return Kind::Options; }
  QJSValue textBuilder() const { return textBuilder_; }
  void setTextBuilder(const QJSValue& builder) {
    textBuilder_ = builder;
    emit propertiesChanged();
  }
  // Opens OptionsDialog; reports the chosen option, none when dismissed.
  void activate(QQuickItem* row) override;

 signals:
  void changed(const QVariant& value);
  void propertiesChanged();

 private:
  QString title_;
  QVariantList options_;
  QVariant value_;
  QJSValue textBuilder_;
};

class InputDelegate : public ListItemDelegate {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString title MEMBER title_ NOTIFY propertiesChanged)
  Q_PROPERTY(QString value MEMBER value_ NOTIFY propertiesChanged)
  Q_PROPERTY(QVariant suffixText MEMBER suffixText_ NOTIFY propertiesChanged)
  Q_PROPERTY(QVariant resetValue MEMBER resetValue_ NOTIFY propertiesChanged)

 public:
  using ListItemDelegate::ListItemDelegate;
  Kind kind() const override { return Kind::Input; }
  // Opens InputDialog; reports the entered text, none when dismissed.
  void activate(QQuickItem* row) override;

 signals:
  void changed(const QVariant& value);
  void propertiesChanged();

 private:
  QString title_;
  QString value_;
  QVariant suffixText_;
  QVariant resetValue_;
};

}  // namespace veyra::app::screens
