// The bypass list's editor row. While its editor is shown, the page frame above this row (none:
// nothing) carries the editor's Reset, the default patterns, in place of its own actions;
// `editorClosed` tells the page to put its own back.
import QtQuick
import Veyra.Widgets
import Veyra.Settings

ListItem {
    id: row
    objectName: "bypassDomainRow"
    signal editorClosed()
    title: Texts.bypassDomain
    subtitle: Texts.bypassDomainDesc
    delegate: OpenDelegate {
        page: editorPage
        title: Texts.bypassDomain
        maxWidth: 360
        blur: false
        implyLeading: true
    }
    Component {
        id: editorPage
        SettingListEditor {
            field: "network.bypassDomain"
            title: Texts.bypassDomain
            Component.onCompleted: {
                const frame = PageFrame.commonScaffoldStateOf(row)
                if (frame) frame.afterNextFrame(() => frame.setPageActions([resetBypass]))
            }
            Component.onDestruction: row.editorClosed()
        }
    }
    Component {
        id: resetBypass
        ResetAction { objectName: "bypassResetAction"; reset: () => NetworkSettingActions.resetBypass() }
    }
}
