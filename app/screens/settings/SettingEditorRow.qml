// A row that opens KeyValueEditor over one list or map field of the patch: a sheet 360 wide
// (unblurred, with a close button) or a page, titled as the row; the editor's dialogs are titled
// `dialogTitle` (the row's title when empty).
import QtQuick
import Veyra.Widgets
import Veyra.Settings

ListItem {
    id: row
    property string field
    property string dialogTitle
    property bool pairs: false
    readonly property string shownTitle: typeof title === "string" ? title : ""
    delegate: OpenDelegate {
        page: editorPage
        title: row.shownTitle
        maxWidth: 360
        blur: false
        implyLeading: false
    }
    Component {
        id: editorPage
        SettingListEditor {
            field: row.field
            title: row.dialogTitle !== "" ? row.dialogTitle : row.shownTitle
            pairs: row.pairs
        }
    }
}
