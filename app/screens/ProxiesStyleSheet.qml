// The proxies style sheet: style, sort, layout, size and (for the list style) icon style, each a
// header over a horizontally scrolling row of options; a tap stores that field at once.
import QtQuick
import QtQuick.Controls
import Veyra.Widgets
import Veyra.Screens

Column {
    id: sheet
    objectName: "proxiesStyleSheet"
    readonly property ProxiesStyleSheetModel style: ProxiesStyleSheetModel {}
    width: parent ? parent.width : 360
    bottomPadding: 32

    readonly property var sections: [
        { key: "style", field: "type", icons: true, options: [
            { value: "tab", label: "tab", icon: 0xE6AE },
            { value: "list", label: "list", icon: 0xE6B5, mirrored: true } ] },
        { key: "sort", field: "sortType", icons: true, options: [
            { value: "none", label: "defaultText", icon: 0xE5D2, mirrored: true },
            { value: "delay", label: "delay", icon: 0xF06BF },
            { value: "name", label: "name", icon: 0xE5D3 } ] },
        { key: "layout", field: "layout", icons: false, options: [
            { value: "loose", label: "loose" },
            { value: "standard", label: "standard" },
            { value: "tight", label: "tight" } ] },
        { key: "size", field: "cardType", icons: false, options: [
            { value: "expand", label: "expand" },
            { value: "shrink", label: "shrink" },
            { value: "min", label: "min" } ] },
        { key: "iconStyle", field: "iconStyle", icons: false, options: [
            { value: "standard", label: "standard" },
            { value: "none", label: "noIcon" },
            { value: "icon", label: "onlyIcon" } ] }
    ]
    // The glyphs, written out so the icon table sees them.
    readonly property var glyphs: ({
        0xE6AE: Icons.glyph(0xE6AE), 0xE6B5: Icons.glyph(0xE6B5), 0xE5D2: Icons.glyph(0xE5D2),
        0xF06BF: Icons.glyph(0xF06BF), 0xE5D3: Icons.glyph(0xE5D3)
    })

    Repeater {
        model: sheet.sections
        Column {
            id: section
            required property var modelData
            required property int index
            readonly property string current: sheet.style[modelData.field]
            // Icon style only while the type is list.
            readonly property bool shown: modelData.key !== "iconStyle" || sheet.style.type === "list"
            objectName: "styleSection_" + modelData.key
            visible: shown
            width: sheet.width

            ListHeader {
                width: parent.width
                title: Texts.localizedText(section.modelData.key)
            }
            Flickable {
                width: parent.width
                height: options.height
                contentWidth: options.width
                flickableDirection: Flickable.HorizontalFlick
                boundsBehavior: Flickable.StopAtBounds
                clip: true
                Row {
                    id: options
                    leftPadding: 16
                    rightPadding: 16
                    spacing: 16
                    Repeater {
                        model: section.modelData.options
                        Loader {
                            id: option
                            required property var modelData
                            readonly property bool isSelected: section.current === modelData.value
                            readonly property string label: Texts.localizedText(modelData.label)
                            readonly property var press: () => sheet.style.choose(section.modelData.field, modelData.value)
                            objectName: "styleOption_" + section.modelData.field + "_" + modelData.value
                            sourceComponent: section.modelData.icons ? iconOption : textOption
                            Component {
                                id: iconOption
                                IconLabelCard {
                                    label: option.label
                                    icon: sheet.glyphs[option.modelData.icon]
                                    mirrorIcon: option.modelData.mirrored === true
                                                && Qt.application.layoutDirection === Qt.RightToLeft
                                    selected: option.isSelected
                                    pressAction: option.press
                                }
                            }
                            Component {
                                id: textOption
                                TextCard {
                                    label: option.label
                                    selected: option.isSelected
                                    pressAction: option.press
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
