// KeyValueEditor over one stored list or map field: it shows the stored value and every change
// writes the whole new collection back.
import QtQuick
import Veyra.Widgets
import Veyra.Settings

Item {
    id: editor
    objectName: "settingListEditor"
    property alias field: selection.field
    property string title
    property bool pairs: false

    SettingRowField { id: selection }
    KeyValueEditor {
        anchors.fill: parent
        title: editor.title
        pairs: editor.pairs
        items: selection.value === undefined ? [] : selection.value
        subtitleBuilder: editor.pairs ? (item) => item.value : null
        onChange: (items) => selection.write(items)
    }
}
