// A text row over one text field: shows the stored text, InputDialog titled as the row stores
// what is submitted exactly as typed (the empty text too).
import QtQuick
import Veyra.Widgets
import Veyra.Settings

ListItem {
    id: row
    property alias field: selection.field
    subtitle: String(selection.value)
    delegate: InputDelegate {
        title: typeof row.title === "string" ? row.title : ""
        value: String(selection.value)
        onChanged: (text) => { if (text !== undefined) selection.write(String(text)) }
    }
    SettingRowField { id: selection }
}
