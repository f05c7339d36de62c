// Picks one of the options: a 250-wide column of radio rows, one per option in order; choosing
// any option, the selected one too, closes the dialog with it.
import QtQuick
import Veyra.Widgets

AlertDialogBox {
    id: dialog

    property DialogRequest request
    property var options: []
    property var value
    property var textBuilder: (option) => String(option)

    Column {
        width: 250
        Repeater {
            model: dialog.options
            ListItem {
                required property var modelData
                objectName: "optionRow"
                width: 250
                title: dialog.textBuilder(modelData)
                titleGap: 8
                delegate: RadioDelegate {
                    value: modelData
                    groupValue: dialog.value
                    onChanged: (option) => dialog.request.close(option)
                }
            }
        }
    }
}
